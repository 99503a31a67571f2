/*
 * Puts an application into a mounted recovery image and makes it the first button of the utilities
 * list. The bundle goes through a temporary directory, where its signature is checked, and from
 * there into the image. The list is extended after that, because the entry is built from the
 * bundle already in place under the image root. A list that cannot be read or extended is no
 * error, while a failed copy, signature check or write throws.
 */
#include <unistd.h>
#include <cerrno>
#include <utility>
#include "librmb/Builder.h"
#include "mcom/Directory.h"
#include "mcom/cf.h"
#include "mcom/errors.h"
#include "mcom/security.h"

namespace librmb {

namespace {

// The list with the entry first among its buttons; null when the list is
// not one this builder can extend (it then stays as it is).
mcom::CFRef<CFDataRef> extendedList(const mcom::FilePath& root, const mcom::FilePath& appPath,
                                    const std::string& title, const std::string& description) {
    auto data = mcom::readFileData(root / kUtilitiesList);
    if (!data) return {};
    auto list = mcom::propertyListFromData(data.get());
    auto dict = mcom::typedValue<CFDictionaryRef>(list.get());
    // Data that is no property list, or one whose top level is not a dictionary, ends here with
    // the file untouched.
    if (!dict) return {};
    auto buttons = mcom::typedValue<CFArrayRef>(dict.get(), CFSTR("Buttons"));
    if (!buttons) return {};
    auto base = mcom::makeFileURL(root, true);
    // The leading slash is cut so that the path resolves below the image root:
    // "/Applications/Converter.app" becomes "Applications/Converter.app" relative to root.
    auto url = mcom::makeRelativeFileURL(appPath.string().substr(1), base.get(), true);
    auto bundle = mcom::makeBundle(url.get());
    if (!bundle) return {};
    auto executable = mcom::bundleExecutableURL(bundle.get());
    mcom::Optional<mcom::FilePath> executablePath =
        executable ? mcom::pathFromURL(executable.get(), true) : mcom::Optional<mcom::FilePath>();
    if (!executablePath) return {};

    mcom::FilePath bundlePath = appPath;
    // Entry paths leave out the mount point, since the image is the root once it is booted. An
    // executable named Converter gives "/Applications/Converter.app/Contents/MacOS/Converter".
    mcom::FilePath path = bundlePath / "Contents/MacOS" / executablePath->filename();
    auto bundleKey = mcom::makeCFString(bundlePath.c_str());
    auto descriptionKey = mcom::makeCFString(description.c_str());
    auto pathKey = mcom::makeCFString(path.c_str());
    auto titleKey = mcom::makeCFString(title.c_str());
    const std::pair<CFTypeRef, CFTypeRef> pairs[] = {{CFSTR("BundlePath"), bundleKey.get()},
                                                     {CFSTR("DescriptionKey"), descriptionKey.get()},
                                                     {CFSTR("Path"), pathKey.get()},
                                                     {CFSTR("TitleKey"), titleKey.get()}};
    auto entry = mcom::makeDictionary(pairs, CFIndex(std::size(pairs)));
    auto newButtons = mcom::mutableCopy(buttons.get());
    mcom::insertValue(newButtons.get(), 0, entry.get());
    // Copying the whole dictionary keeps its other keys; only Buttons is replaced.
    auto newList = mcom::mutableCopy(dict.get());
    mcom::setValue(newList.get(), CFSTR("Buttons"), newButtons.get());
    return mcom::propertyListData(newList.get(), kCFPropertyListXMLFormat_v1_0);
}

} // namespace

void installAppToRecovery(const mcom::FilePath& root, const mcom::FilePath& bundle,
                          const std::string& bundleIdentifier, const std::string& teamIdentifier,
                          const std::string& title, const std::string& description) {
    mcom::FilePath name = bundle.filename();
    mcom::Directory staging = mcom::openTemporaryDirectory().value();
    mcom::FilePath staged = staging.path().value() / name;
    mcom::throwIfError(mcom::copyPath(bundle, staged));
    // The copy is checked, not the original: what is installed is what passed.
    mcom::checkClientStaticCode(mcom::staticCodeForPath(staged).get(), bundleIdentifier, teamIdentifier);
    mcom::FilePath appPath = mcom::FilePath("/Applications") / name;
    // A throw before this line leaves the image unchanged, as the work so far was in the staging
    // directory.
    mcom::throwIfError(mcom::copyPath(staged, root / "Applications" / name));

    if (auto data = extendedList(root, appPath, title, description)) {
        auto file = mcom::openFile(root / kUtilitiesList, mcom::OpenWrite);
        if (file) {
            size_t length = size_t(mcom::dataLength(data.get()));
            mcom::throwIfError(file.value().writeAll(mcom::dataBytes(data.get()), length));
            // The file was opened without truncation, so a shorter list would leave the old tail
            // behind: 900 new bytes over 1000 old ones would keep the last 100 and spoil the XML.
            if (ftruncate(file.value().get(), off_t(length)) != 0) mcom::throwIfError(mcom::systemError(errno));
        }
    }
    staging.close();
}

} // namespace librmb
