/*
 * Tests the progress screen, the result screen and the system volume warning sheet by building
 * each one, pressing its buttons and reading its views, and also checks that debug builds stop
 * view code off the main thread. The progress screen creates its views only when view() is called,
 * while the result screen has them as soon as make() returns. Cancels and sheet responses are
 * collected in vectors, so a missing or repeated call shows up as well as a wrong one.
 */
#include <gtest/gtest.h>
#include <thread>
#include "app/ProgressViewController.h"
#include "app/ResultViewController.h"
#include "app/SystemVolumeWarningController.h"
#include "fixtures.h"

namespace {

using app::ProgressViewController;
using app::ResultViewController;

// Keeps the address of each sender, so a test can tell both how often cancel arrived and from
// which controller.
struct Delegate : app::ProgressViewControllerDelegate {
    std::vector<ProgressViewController*> cancels;
    void progressViewControllerDidCancel(ProgressViewController& c) override { cancels.push_back(&c); }
};

// Searches depth first, testing a view before its subviews, and returns the first button with that
// action name or null. The pointer belongs to the view tree and is valid only as long as that
// tree.
appkit::Button* findButton(appkit::View* v, const std::string& selector) {
    if (auto* b = dynamic_cast<appkit::Button*>(v); b && b->actionName() == selector) return b;
    for (const auto& s : v->subviews())
        if (auto* b = findButton(s.get(), selector)) return b;
    return nullptr;
}

TEST(ProgressScreen, IndeterminateUntilTheFirstPercentAndCancel) {
    auto c = ProgressViewController::make();
    EXPECT_FALSE(c->isViewLoaded());
    // Needed before any outlet is used, since loading the view is what creates them.
    c->view();
    ASSERT_TRUE(c->contentView() && c->contentView()->layer());
    EXPECT_EQ(c->contentView()->layer()->backgroundColor, appkit::whiteColor());
    auto bar = c->progressBar();
    ASSERT_TRUE(bar && c->titleLabel() && c->statusLabel() && c->warningView() && c->cancelButton());
    EXPECT_TRUE(bar->isIndeterminate());
    EXPECT_TRUE(bar->isAnimating());
    EXPECT_EQ(bar->minValue(), 0.0);
    EXPECT_EQ(bar->maxValue(), 1.0);

    // The bar runs from 0 to 1, so 0.5 is half. The first value also has to end the indeterminate
    // animation.
    c->showProgress(0.5);
    EXPECT_FALSE(bar->isIndeterminate());
    EXPECT_FALSE(bar->isAnimating());
    EXPECT_DOUBLE_EQ(bar->fraction(), 0.5);

    // Cancel reaches a live delegate only, and leaves the screen as it is.
    auto delegate = std::make_shared<Delegate>();
    c->delegate = delegate;
    c->cancelButton()->performClick();
    EXPECT_EQ(delegate->cancels, std::vector<ProgressViewController*>{c.get()});
    delegate.reset();
    c->cancelButton()->performClick();
    EXPECT_TRUE(c->cancelButton()->isEnabled());

    // Without any percent the animation goes on.
    auto idle = ProgressViewController::make();
    idle->view();
    EXPECT_TRUE(idle->progressBar()->isIndeterminate() && idle->progressBar()->isAnimating());
}

TEST(ResultScreen, ImagesAndCustomView) {
    auto c = ResultViewController::make();
    ASSERT_TRUE(c->isViewLoaded()); // outlets set on return
    ASSERT_TRUE(c->contentView() && c->titleTextField() && c->statusImageView() && c->statusTextField() &&
                c->customContentView() && c->auxiliaryButtonsStackView() && c->buttonsStackView());
    EXPECT_EQ(c->contentView()->layer()->backgroundColor, appkit::whiteColor());
    c->showStatusImage(true);
    EXPECT_EQ(c->statusImageView()->image()->name, "ico-48-ok");
    c->showStatusImage(false);
    EXPECT_EQ(c->statusImageView()->image()->name, "ico-48-arrow-error");
    EXPECT_TRUE(c->customContentView()->subviews().empty());
    EXPECT_TRUE(c->auxiliaryButtonsStackView()->subviews().empty());

    auto first = std::make_shared<appkit::View>();
    // Set only to be replaced: the second call must take this view out again, or the box would
    // hold two subviews.
    c->setCustomView(first);
    auto custom = std::make_shared<appkit::View>();
    // Only the height of 80 returns as a constant below; the width follows the box through the
    // leading and trailing constraints.
    custom->setFrame({0, 0, 300, 80});
    c->setCustomView(custom);
    appkit::View* box = c->customContentView().get();
    ASSERT_EQ(box->subviews().size(), 1u);
    EXPECT_EQ(box->subviews()[0], custom);
    const auto& cs = box->constraints();
    ASSERT_GE(cs.size(), 3u);
    using A = appkit::LayoutAttribute;
    // The box may carry older constraints, so the three newest are taken from the end. They are
    // expected in the order leading, trailing, height, which makes the order in which
    // setCustomView adds them part of this test.
    const appkit::LayoutConstraint* last = &cs[cs.size() - 3];
    EXPECT_TRUE(last[0].firstItem == custom.get() && last[0].firstAttribute == A::Leading &&
                last[0].secondItem == box && last[0].secondAttribute == A::Leading && last[0].constant == 0 &&
                last[0].multiplier == 1 && last[0].relation == appkit::LayoutRelation::Equal);
    EXPECT_TRUE(last[1].firstItem == custom.get() && last[1].firstAttribute == A::Trailing &&
                last[1].secondItem == box && last[1].secondAttribute == A::Trailing && last[1].constant == 0);
    EXPECT_TRUE(last[2].firstItem == custom.get() && last[2].firstAttribute == A::Height &&
                last[2].secondItem == nullptr && last[2].constant == 80 && last[2].multiplier == 1);
}

TEST(Screens, MadeFromAnArchiveIsFatal) {
    // The expected text is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(ProgressViewController::initWithCoder(), "init\\(coder:\\) has not been implemented");
    EXPECT_DEATH(ResultViewController::initWithCoder(), "init\\(coder:\\) has not been implemented");
}

TEST(SystemVolumeWarning, ResponsesAndTitle) {
    struct Case {
        const char* selector;
        appkit::ModalResponse response;
    } cases[] = {{"cancelPressed:", 0}, {"createRecoveryPressed:", -1002}};
    for (const Case& k : cases) {
        auto parent = std::make_shared<appkit::Window>();
        std::vector<appkit::ModalResponse> got;
        // The test gets at the sheet only through the parent window, so parent has to stay alive
        // until the response has arrived.
        app::SystemVolumeWarningController::beginSheet("Mac HD ü", *parent,
                                                       [&got](appkit::ModalResponse r) { got.push_back(r); });
        appkit::Window* sheet = parent->attachedSheet();
        ASSERT_TRUE(sheet);
        EXPECT_EQ(sheet->sheetParent(), parent.get());
        appkit::View* content = sheet->contentView().get();
        EXPECT_EQ(content->layer()->backgroundColor, appkit::whiteColor());
        // Relies on the title being the first subview of the sheet's content.
        auto* title = dynamic_cast<appkit::TextField*>(content->subviews()[0].get());
        ASSERT_TRUE(title);
        EXPECT_EQ(title->stringValue(), "Converting system disk volume \u201CMac HD \u00FC\u201D");
        appkit::Button* button = findButton(content, k.selector);
        ASSERT_TRUE(button);
        button->performClick();
        // Exactly one response per press, and the sheet is detached from its parent afterwards.
        EXPECT_EQ(got, std::vector<appkit::ModalResponse>{k.response});
        EXPECT_FALSE(parent->attachedSheet());
    }
}

// The check is compiled into debug builds only (the sanitizer build runs it).
#ifndef NDEBUG
TEST(UiModel, ViewCodeOffTheMainThreadStopsDebugBuilds) {
    // The join is inside the death statement so that the child process waits for the thread to
    // reach the check.
    EXPECT_DEATH(std::thread([] { appkit::TextField().setStringValue("x"); }).join(), "off the main thread");
    // A block of the main queue is on the main thread wherever it runs.
    bool ran = false;
    dispatch_async(dispatch_get_main_queue(), [&ran] {
        appkit::TextField().setStringValue("x");
        ran = true;
    });
    // The second thread runs the main queue's block itself. Its join also orders the write to ran
    // before the read below, so a plain bool is enough.
    std::thread([&ran] { platform::dispatch::runMainUntil([&ran] { return ran; }, 10000); }).join();
    EXPECT_TRUE(ran);
}
#endif

} // namespace
