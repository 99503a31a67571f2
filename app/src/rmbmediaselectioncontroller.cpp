/*
 * Lets the user pick the disk that will be erased for the recovery disk. RMBMediaMonitor reports
 * disks on the main queue, the controller keeps them sorted in medias_ and mirrors each change in
 * the collection view, and RMBMediaSelectionItem draws one entry. Continue opens
 * RMBWarningController as a sheet, and a Yes there passes the BSD name to the completion. medias_
 * and the collection view must change in step, since item indexes are positions in medias_.
 */
#include "app/RMBMediaSelectionController.h"
#include "nibs.h"
#include "platform/ByteCountFormatter.h"
#include "platform/dispatch.h"
#include "screen.h"

namespace app {

std::string mediumText(const RMBMediaInfo& medium) {
    return medium.name + " (" + platform::foundation::formatFileByteCount(medium.size) + ")";
}

bool bsdNameLess(const std::string& a, const std::string& b) {
    // Plain byte order: a prefix sorts first, so disk10 comes before disk2.
    return a < b;
}

// Item

RMBMediaSelectionItem::RMBMediaSelectionItem() : appkit::CollectionViewItem("RMBMediaSelectionItem") {
    nibs::ensure("RMBMediaSelectionItem", [](appkit::NibLoader& nib) {
        auto stack = nib.make<appkit::StackView>("view");
        stack->setWantsLayer(true);
        auto image = nib.make<appkit::ImageView>("imageView");
        image->setFrame({0, 0, 40, 40});
        image->setImage(appkit::imageNamed("NSCaution"));
        image->addConstraint({image.get(), appkit::LayoutAttribute::Height, appkit::LayoutRelation::Equal, nullptr,
                              appkit::LayoutAttribute::NotAnAttribute, 1, 40});
        stack->addArrangedSubview(image);
        stack->addArrangedSubview(nib.make<appkit::TextField>("textField"));
    });
    outlet("imageView", imageView);
    outlet("textField", textField);
}

// Selection can change before the view exists; then the state is recorded by the base class and
// there is nothing to colour yet.
void RMBMediaSelectionItem::setSelected(bool selected) {
    appkit::CollectionViewItem::setSelected(selected);
    if (!isViewLoaded()) return;
    view()->setWantsLayer(true);
    view()->layer()->backgroundColor = selected ? appkit::Color{"selectedMenuItemColor"} : appkit::Color{"clear"};
    textField->setTextColor(selected ? appkit::Color{"selectedMenuItemTextColor"} : appkit::controlTextColor());
}

// Warning sheet

RMBWarningController::RMBWarningController() : appkit::WindowController("RMBWarningController") {
    nibs::ensure("RMBWarningController", nibs::rmbWarningController);
    outlet("descriptionContentView", descriptionContentView_);
    outlet("titleLabel", titleLabel_);
    outlet("descriptionLabel", descriptionLabel_);
    action("yesPressed:", [this](appkit::View* s) { yesPressed(s); });
    action("noPressed:", [this](appkit::View* s) { noPressed(s); });
}

// The sheet ends with 1 for Yes and 0 for No, and the completion receives that number. The handler
// holds a reference to the controller, which keeps it alive while the sheet is up even if the
// caller drops the returned pointer.
std::shared_ptr<RMBWarningController> RMBWarningController::beginSheet(const RMBMediaInfo& medium,
                                                                        appkit::Window& parent,
                                                                        Completion completion) {
    auto c = std::make_shared<RMBWarningController>();
    // Loads the window first, because the outlets used below are filled by that.
    c->window();
    screen::whiteBackground(c->descriptionContentView_.get());
    std::string text = mediumText(medium);
    c->titleLabel_->setStringValue("Are you sure you want to use " + text +
                                   " for creating APFS to HFS+ Recovery Disk?");
    c->descriptionLabel_->setStringValue("All data on " + text + " will be lost.");
    parent.beginSheet(c->window(), [c, completion](appkit::ModalResponse r) {
        if (completion) completion(r);
    });
    return c;
}

void RMBWarningController::yesPressed(appkit::View*) {
    // Without a sheet parent the sheet is not up, so there is nothing to end.
    if (auto* p = window()->sheetParent()) p->endSheet(window().get(), 1);
}

void RMBWarningController::noPressed(appkit::View*) {
    if (auto* p = window()->sheetParent()) p->endSheet(window().get(), 0);
}

// Selection screen

RMBMediaSelectionController::RMBMediaSelectionController(bool showAllDisks, Completion completion)
    : appkit::ViewController("RMBMediaSelectionController"), showAllDisks_(showAllDisks),
      completion_(std::move(completion)), mediaMonitor_(std::make_unique<RMBMediaMonitor>(dispatch_get_main_queue())) {
    nibs::ensure("RMBMediaSelectionController", nibs::rmbMediaSelectionController);
    outlet("contentView", contentView_);
    outlet("collectionView", collectionView_);
    outlet("continueButton", continueButton_);
    action("continuePressed:", [this](appkit::View* s) { continuePressed(s); });
}

std::shared_ptr<RMBMediaSelectionController> RMBMediaSelectionController::make(bool showAllDisks,
                                                                               Completion completion) {
    return std::make_shared<RMBMediaSelectionController>(showAllDisks, std::move(completion));
}

void RMBMediaSelectionController::initWithCoder() { screen::initWithCoder(); }

// Needs a controller owned by a shared_ptr, as make returns, because shared_from_this is used
// here.
void RMBMediaSelectionController::viewDidLoad() {
    appkit::ViewController::viewDidLoad();
    screen::whiteBackground(contentView_.get());
    auto self = std::static_pointer_cast<RMBMediaSelectionController>(shared_from_this());
    collectionView_->dataSource = self;
    collectionView_->delegate = self;
    collectionView_->registerClass("Media", [] { return std::make_shared<RMBMediaSelectionItem>(); });
    // Starts with nothing selected, which also disables Continue.
    setSelectedMedia(std::nullopt);
    // The controller owns the monitor and the monitor owns these callbacks, so a strong reference
    // here would form a cycle and neither would be freed. They are registered last, once the
    // collection view can take items.
    std::weak_ptr<RMBMediaSelectionController> weak = self;
    mediaMonitor_->registerMediaAppearedCallback([weak](const RMBMediaInfo& m) {
        if (auto s = weak.lock()) s->mediaAppeared(m);
    });
    mediaMonitor_->registerMediaDisappearedCallback([weak](const std::string& bsd) {
        if (auto s = weak.lock()) s->mediaDisappeared(bsd);
    });
}

// Handles both a new disk and fresh data about a known one, told apart by BSD name. Unless all
// disks are wanted, virtual and internal ones are dropped first.
void RMBMediaSelectionController::mediaAppeared(const RMBMediaInfo& medium) {
    if (!showAllDisks_ && (medium.isVirtual || medium.isInternal)) return;
    for (size_t i = 0; i < medias_.size(); ++i)
        if (medias_[i].BSDName == medium.BSDName) {
            medias_[i] = medium;
            // The selection is a copy of the entry, so it has to be refreshed along with it.
            if (selectedMedia_ && selectedMedia_->BSDName == medium.BSDName) setSelectedMedia(medium);
            collectionView_->reloadItem(static_cast<long>(i));
            return;
        }
    // Finds the first entry that sorts after the new one. With disk1 and disk2 listed, disk10 is
    // not less than disk1, so at becomes 1; it is less than disk2, so the loop stops and disk10
    // goes in between.
    size_t at = 0;
    while (at < medias_.size() && !bsdNameLess(medium.BSDName, medias_[at].BSDName)) ++at;
    medias_.insert(medias_.begin() + at, medium);
    // Called after the insert, so that numberOfItems already gives the new count when the view
    // asks.
    collectionView_->insertItem(static_cast<long>(at));
}

// An unknown name, such as that of a disk filtered out on arrival, matches nothing and is ignored.
void RMBMediaSelectionController::mediaDisappeared(const std::string& bsdName) {
    for (size_t i = 0; i < medias_.size(); ++i)
        if (medias_[i].BSDName == bsdName) {
            // Clears the selection before the entry goes, so Continue cannot be pressed for a disk
            // that is no longer there.
            if (selectedMedia_ && selectedMedia_->BSDName == bsdName) setSelectedMedia(std::nullopt);
            medias_.erase(medias_.begin() + i);
            collectionView_->deleteItem(static_cast<long>(i));
            return;
        }
}

long RMBMediaSelectionController::numberOfItems(appkit::CollectionView&, long) {
    return static_cast<long>(medias_.size());
}

std::shared_ptr<appkit::CollectionViewItem> RMBMediaSelectionController::itemForIndex(appkit::CollectionView& view,
                                                                                      long index) {
    auto item = view.makeItem("Media", index);
    // Loads the item's view; textField and imageView are set by that.
    item->view();
    const RMBMediaInfo& m = medias_.at(index);
    item->textField->setStringValue(mediumText(m));
    if (m.iconURL) item->imageView->setImage(appkit::iconForFile(*m.iconURL));
    return item;
}

// Uses the first index alone. The range check drops an index that no longer fits the list.
void RMBMediaSelectionController::didSelectItems(appkit::CollectionView&, const std::vector<long>& indexes) {
    if (indexes.empty()) return;
    long i = indexes.front();
    if (i >= 0 && i < static_cast<long>(medias_.size())) setSelectedMedia(medias_[i]);
}

// Changes to the selection go through here so that Continue is enabled exactly when a disk is
// chosen. The medium is stored by value, which keeps it valid when rows shift.
void RMBMediaSelectionController::setSelectedMedia(std::optional<RMBMediaInfo> medium) {
    selectedMedia_ = std::move(medium);
    if (continueButton_) continueButton_->setEnabled(selectedMedia_.has_value());
}

void RMBMediaSelectionController::continuePressed(appkit::View*) {
    if (!selectedMedia_) return;
    appkit::Window* w = view()->window();
    if (!w) return;
    std::weak_ptr<RMBMediaSelectionController> weak =
        std::static_pointer_cast<RMBMediaSelectionController>(shared_from_this());
    // Copied now, because the selection may change before the sheet is answered and the user's
    // answer applies to the disk named in the sheet.
    std::string bsd = selectedMedia_->BSDName;
    warning_ = RMBWarningController::beginSheet(*selectedMedia_, *w, [weak, bsd](appkit::ModalResponse r) {
        auto self = weak.lock();
        if (!self) return;
        // Drops the controller's reference to the finished sheet, whatever the answer was.
        self->warning_.reset();
        if (r == 1 && self->completion_) self->completion_(bsd);
    });
}

} // namespace app
