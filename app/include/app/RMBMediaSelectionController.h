// The recovery-disk screen: the suitable media in a collection view that
// follows disks as they come and go, Continue, and a warning sheet that
// confirms the loss of all data before the completion gets the BSD name.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "app/RMBMedia.h"
#include "platform/AppKit.h"

namespace app {

class RMBMediaSelectionItem : public appkit::CollectionViewItem {
public:
    RMBMediaSelectionItem();
    void setSelected(bool selected) override;
};

class RMBWarningController : public appkit::WindowController {
public:
    RMBWarningController();
    using Completion = std::function<void(appkit::ModalResponse)>;
    // Shows the warning for medium as a sheet on parent.
    static std::shared_ptr<RMBWarningController> beginSheet(const RMBMediaInfo& medium, appkit::Window& parent,
                                                            Completion completion);
    void yesPressed(appkit::View* sender);
    void noPressed(appkit::View* sender);
    const std::shared_ptr<appkit::TextField>& titleLabel() const { return titleLabel_; }
    const std::shared_ptr<appkit::TextField>& descriptionLabel() const { return descriptionLabel_; }

private:
    std::shared_ptr<appkit::View> descriptionContentView_;
    std::shared_ptr<appkit::TextField> titleLabel_;
    std::shared_ptr<appkit::TextField> descriptionLabel_;
};

// "<name> (<size>)" with the size in the file style.
std::string mediumText(const RMBMediaInfo& medium);
// The list order of BSD names (disk10 before disk2).
bool bsdNameLess(const std::string& a, const std::string& b);

class RMBMediaSelectionController : public appkit::ViewController,
                                    public appkit::CollectionViewDataSource,
                                    public appkit::CollectionViewDelegate {
public:
    using Completion = std::function<void(const std::string& bsdName)>;
    static std::shared_ptr<RMBMediaSelectionController> make(bool showAllDisks, Completion completion);
    [[noreturn]] static void initWithCoder();
    RMBMediaSelectionController(bool showAllDisks, Completion completion);

    void viewDidLoad() override;
    long numberOfItems(appkit::CollectionView& view, long section) override;
    std::shared_ptr<appkit::CollectionViewItem> itemForIndex(appkit::CollectionView& view, long index) override;
    void didSelectItems(appkit::CollectionView& view, const std::vector<long>& indexes) override;
    void continuePressed(appkit::View* sender);

    void mediaAppeared(const RMBMediaInfo& medium);
    void mediaDisappeared(const std::string& bsdName);

    bool showAllDisks() const { return showAllDisks_; }
    const std::vector<RMBMediaInfo>& medias() const { return medias_; }
    const std::optional<RMBMediaInfo>& selectedMedia() const { return selectedMedia_; }
    // Also enables Continue exactly while a medium is selected.
    void setSelectedMedia(std::optional<RMBMediaInfo> medium);
    const std::shared_ptr<appkit::View>& contentView() const { return contentView_; }
    const std::shared_ptr<appkit::CollectionView>& collectionView() const { return collectionView_; }
    const std::shared_ptr<appkit::Button>& continueButton() const { return continueButton_; }
    // The warning sheet while it is shown.
    const std::shared_ptr<RMBWarningController>& warning() const { return warning_; }

private:
    bool showAllDisks_;
    Completion completion_;
    std::unique_ptr<RMBMediaMonitor> mediaMonitor_;
    std::vector<RMBMediaInfo> medias_;
    std::optional<RMBMediaInfo> selectedMedia_;
    std::shared_ptr<appkit::View> contentView_;
    std::shared_ptr<appkit::CollectionView> collectionView_;
    std::shared_ptr<appkit::Button> continueButton_;
    std::shared_ptr<RMBWarningController> warning_;
};

} // namespace app
