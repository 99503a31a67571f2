// The conversion driver against a registry and disk picture built by the
// test: every refusal up to the opening of the whole disk, with its exact
// category and text, and whether it came before the container was
// unmounted. A dissent to that unmount stops the conversion.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include "cfprops.h"
#include "driverloops.h"
#include "platform/da_fixture.h"
#include "scratch.h"

namespace {

using platform::iokit::FixtureObject;

CFDictionaryRef Media(const std::string& bsd, bool whole, int64_t base, int64_t size, bool withBase = true) {
    testsupport::CfProps p;
    if (!bsd.empty()) p.text("BSD Name", bsd);
    p.flag("Whole", whole).number("Size", size);
    if (withBase) p.number("Base", base);
    return p.dict;
}

// disk9 (GPT) holds the store disk9s2 and a second partition disk9s3; the
// APFS container disk10 lies on disk9s2.
struct Picture {
    FixtureObject disk{"IOMedia", "disk9", Media("disk9", true, 0, 64 << 20), {}};
    FixtureObject scheme{"IOGUIDPartitionScheme", "", nullptr, {}};
    FixtureObject store{"IOMedia", "disk9s2", Media("disk9s2", false, 1 << 20, 40 << 20), {}};
    FixtureObject second{"IOMedia", "disk9s3", Media("disk9s3", false, 41 << 20, 8 << 20), {}};
    FixtureObject apfsScheme{"AppleAPFSContainerScheme", "", nullptr, {}};
    FixtureObject container{"AppleAPFSMedia", "disk10", Media("disk10", true, 0, 40 << 20), {}};
    std::vector<std::string> daDisks{"disk9", "disk9s2", "disk10"};
    bool storeAtTop = false;

    ~Picture() {
        for (const FixtureObject* o : {&disk, &store, &second, &container})
            if (o->properties) CFRelease(o->properties);
        for (const FixtureObject& c : container.children)
            if (c.properties) CFRelease(c.properties);
    }
    std::vector<FixtureObject> Roots() {
        store.id = "store";
        second.id = "store2";
        FixtureObject s = store, a = apfsScheme;
        a.children.push_back(container);
        s.children.push_back(a);
        FixtureObject g = scheme;
        if (!storeAtTop) g.children.push_back(s);
        g.children.push_back(second);
        FixtureObject d = disk;
        d.children.push_back(g);
        std::vector<FixtureObject> roots{d};
        if (storeAtTop) roots.push_back(s);
        return roots;
    }
};

class DriverRegistry : public testsupport::Scratch {
protected:
    void SetUp() override {
        Scratch::SetUp();
        platform::paths::SetRoot(dir);
    }
    void TearDown() override {
        platform::da::useFixture(false);
        platform::iokit::useFixture(nullptr);
        platform::paths::SetRoot("");
        Scratch::TearDown();
    }
    drivertest::Run Convert(Picture& picture, const std::string& container, helper::DriverHooks hooks = {}) {
        roots_ = picture.Roots();
        platform::iokit::useFixture(&roots_);
        platform::da::useFixture(true);
        for (const std::string& bsd : picture.daDisks) platform::da::fixturePut(bsd, nullptr);
        drivertest::Run run = drivertest::Convert(container, "nosuchbackstore", std::move(hooks));
        platform::da::useFixture(false);
        platform::iokit::useFixture(nullptr);
        return run;
    }

private:
    std::vector<FixtureObject> roots_;
};

struct Case {
    const char* what;
    std::function<void(Picture&)> change;
    std::string container;
    std::string category;
    uint32_t code;
    std::string text; // the explanatory string
    bool unmounted;   // the container was unmounted first
    helper::DriverHooks hooks = {};
};

TEST_F(DriverRegistry, RefusalsWithTheirCategoryAndText) {
    const auto vorn = [](const char* text) {
        return std::string(text) + ": Error 0xa0001001 (-1610608639)";
    };
    const auto none = [](Picture&) {};
    const auto fault = [](const char* name) {
        helper::DriverHooks h;
        h.stepFault = [name](const char* step) { return std::string(step) == name ? 0xA0001007u : 0u; };
        return h;
    };
    const std::string noMemory = "Error 0xa0001007 (-1610608633)";
    const std::vector<Case> cases = {
        {"unknown container", none, "nosuchdisk", "VORN", 0xA0001001,
         vorn("Did not find physical partition for the container."), false},
        {"a plain partition", none, "disk9s2", "VORN", 0xA0001001,
         vorn("Did not find physical partition for the container."), false},
        {"two physical stores", [](Picture& p) { p.apfsScheme.moreParents = {"store2"}; }, "disk10", "VORN",
         0xA0001001, vorn("Invalid number of physical partitions for the container"), false},
        {"parent fails", [](Picture& p) { p.container.failParent = kIOReturnNotPermitted; }, "disk10",
         "mcom::iokit", uint32_t(kIOReturnNotPermitted), "", false},
        {"parent iterator fails", [](Picture& p) { p.apfsScheme.failParentIterator = kIOReturnNoMemory; },
         "disk10", "mcom::iokit", uint32_t(kIOReturnNoMemory), "", false},
        {"store without BSD name",
         [](Picture& p) {
             CFRelease(p.store.properties);
             p.store.properties = Media("", false, 1 << 20, 40 << 20);
         },
         "disk10", "mcom::iokit", uint32_t(kIOReturnNotFound), "", false},
        {"no DA disk for the store", [](Picture& p) { p.daDisks = {"disk9", "disk10"}; }, "disk10", "VORN",
         0xA0001001, vorn("Did not find DA disk for the physical partition"), false},
        {"no DA disk for the container", [](Picture& p) { p.daDisks = {"disk9", "disk9s2"}; }, "disk10", "VORN",
         0xA0001001, vorn("Did not find DA disk for the container."), false},
        {"compression factory", none, "disk10", "VORN", 0xA0001007, noMemory, true, fault("compression")},
        {"file I/O", none, "disk10", "VORN", 0xA0001007, noMemory, true, fault("file I/O")},
        {"device manager", none, "disk10", "VORN", 0xA0001007, noMemory, true, fault("device manager")},
        {"device control", none, "disk10", "VORN", 0xA0001007, noMemory, true, fault("device control")},
        {"store without Base",
         [](Picture& p) {
             CFRelease(p.store.properties);
             p.store.properties = Media("disk9s2", false, 0, 40 << 20, false);
         },
         "disk10", "VORN", 0xA0001001, vorn("Did not find extents for the physical partition in IORegistry."),
         true},
        {"no whole disk", [](Picture& p) { p.storeAtTop = true; }, "disk10", "VORN", 0xA0001001,
         vorn("Did not find whole device for the physical partition."), true},
        {"whole disk does not open", none, "disk10", "generic", ENOENT, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Picture picture;
        c.change(picture);
        const drivertest::Run run = Convert(picture, c.container, c.hooks);
        ASSERT_TRUE(run.failed);
        EXPECT_EQ(run.code.category().name(), c.category);
        EXPECT_EQ(static_cast<uint32_t>(run.code.value()), c.code);
        EXPECT_EQ(run.what, c.text.empty() ? run.code.message() : c.text);
        EXPECT_EQ(run.stdoutText.find("no dissenter!") != std::string::npos, c.unmounted) << run.stdoutText;
    }
}

// A volume of the container that will not unmount (it is busy) stops the
// conversion before anything is opened, naming the dissent.
TEST_F(DriverRegistry, UnmountDissentStops) {
    const std::string missing = drivertest::MissingForLoops();
    if (!missing.empty()) GTEST_SKIP() << missing;
    testsupport::TempDir scene;
    drivertest::BackstoreVolume busy;
    if (!busy.Make(scene.Path())) GTEST_SKIP() << "no XFS volume on a loop device (mkfs.xfs, mount)";
    const int held = ::open((busy.MountPoint() + "/held").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    Picture picture;
    picture.container.children.push_back({"IOMedia", busy.Name(), Media(busy.Name(), false, 0, 1 << 30), {}});
    const drivertest::Run run = Convert(picture, "disk10");
    ::close(held);
    ASSERT_TRUE(run.failed);
    EXPECT_EQ(run.code.category().name(), std::string("mcom::disk_arbitration"));
    EXPECT_EQ(static_cast<uint32_t>(run.code.value()), 0xF8DA0002u);
    EXPECT_NE(run.what.find("The container disk10 was not unmounted: dissenter 0xf8da0002"), std::string::npos)
        << run.what;
    EXPECT_NE(run.stdoutText.find("got dissener: 0xf8da0002\n"), std::string::npos) << run.stdoutText;
    EXPECT_EQ(run.stdoutText.find("no dissenter!"), std::string::npos);
    EXPECT_TRUE(run.log.empty()) << "no services were made";
}

// The helper program's convert verb runs this driver.
TEST_F(DriverRegistry, ConvertVerbRunsTheDriver) {
    int status = 0;
    const std::string out = run("BRINDLECAST_ROOT=" + testsupport::Quote(dir) + " " + BC_HELPER_EXE +
                                " convert nosuchdisk nosuchbackstore 2>&1 >/dev/null",
                                &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(out, "error: VORN: Did not find physical partition for the container.: Error 0xa0001001 (-1610608639)\n");
}

} // namespace
