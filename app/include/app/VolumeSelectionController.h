// The first screen of a conversion: step 1 picks a mounted volume of the
// APFS container to convert, step 2 a mounted volume as backstore, step 3
// is a confirmation check box; Convert hands the owner both BSD names.
// Both lists follow the mounted volumes live.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "app/APFS.h"
#include "app/MountMonitor.h"
#include "platform/AppKit.h"

namespace app {

class VolumeSelectionController : public appkit::ViewController {
public:
    struct Result {
        enum class Kind { Convert, CreateRecovery };
        Kind kind = Kind::Convert;
        std::string container; // BSD name of the container's disk
        std::string backstore; // BSD name of the backstore volume
        bool operator==(const Result&) const = default;
    };
    using Completion = std::function<void(const Result&)>;

    static std::shared_ptr<VolumeSelectionController> make(Completion completion);
    explicit VolumeSelectionController(Completion completion);

    void viewDidLoad() override;
    void selectedContainerChanged(appkit::View* sender);
    void selectedBackstoreChanged(appkit::View* sender);
    void confirmationCheckBoxPressed(appkit::View* sender);
    void convertPressed(appkit::View* sender);

    // Rebuilds both lists from the monitor's records (sorted by device).
    void reloadLists(const std::vector<MountInfo>& records);

    const std::vector<APFSContainerInfo>& containers() const { return containers_; }
    const std::shared_ptr<MountMonitor>& mountMonitor() const { return mountMonitor_; }

    const std::shared_ptr<appkit::View>& contentView() const { return contentView_; }
    const std::shared_ptr<appkit::PopUpButton>& containersListButton() const { return containersListButton_; }
    const std::shared_ptr<appkit::PopUpButton>& backstoresListButton() const { return backstoresListButton_; }
    const std::shared_ptr<appkit::Button>& confirmationCheckBox() const { return confirmationCheckBox_; }
    const std::shared_ptr<appkit::ImageView>& stepOneStatusView() const { return stepOneStatusView_; }
    const std::shared_ptr<appkit::ImageView>& stepTwoStatusView() const { return stepTwoStatusView_; }
    const std::shared_ptr<appkit::ImageView>& stepThreeStatusView() const { return stepThreeStatusView_; }
    const std::shared_ptr<appkit::View>& stepTwoControls() const { return stepTwoControls_; }
    const std::shared_ptr<appkit::View>& stepThreeControls() const { return stepThreeControls_; }
    const std::shared_ptr<appkit::Button>& convertButton() const { return convertButton_; }

    // The rules behind the lists.
    static std::vector<MountInfo> containerCandidates(const std::vector<MountInfo>& records,
                                                      const std::vector<APFSContainerInfo>& containers);
    static int64_t containerUsedSpace(const std::vector<MountInfo>& records, const APFSContainerInfo& container);
    static std::vector<MountInfo> backstoreCandidates(const std::vector<MountInfo>& records,
                                                      const APFSContainerInfo& container);
    // Enables or disables a control tree: stack views pass it on, text
    // fields change colour, other controls their enabled state.
    static void setControlsEnabled(appkit::View* view, bool enabled);

private:
    const APFSContainerInfo* containerForVolume(const std::string& device) const;
    static std::optional<std::string> selectedDevice(const appkit::PopUpButton& popUp);
    static void disablePlaceholder(appkit::PopUpButton& popUp);
    static void fillVolumePopUp(appkit::PopUpButton& popUp, const std::vector<MountInfo>& records);
    void updateSteps();

    std::shared_ptr<appkit::View> contentView_;
    std::shared_ptr<appkit::PopUpButton> containersListButton_;
    std::shared_ptr<appkit::PopUpButton> backstoresListButton_;
    std::shared_ptr<appkit::Button> confirmationCheckBox_;
    std::shared_ptr<appkit::ImageView> stepOneStatusView_;
    std::shared_ptr<appkit::ImageView> stepTwoStatusView_;
    std::shared_ptr<appkit::ImageView> stepThreeStatusView_;
    std::shared_ptr<appkit::View> stepTwoControls_;
    std::shared_ptr<appkit::View> stepThreeControls_;
    std::shared_ptr<appkit::Button> convertButton_;
    Completion completion_;
    std::shared_ptr<MountMonitor> mountMonitor_;
    std::vector<APFSContainerInfo> containers_;
};

} // namespace app
