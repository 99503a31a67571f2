/*
 * Drives the choice of a container to convert and a volume for temporary data, ending in a Result
 * for the completion. The mount monitor's records and the APFS container list fill two pop-ups,
 * and each user action ends in updateSteps, which derives the state of all three steps from the
 * controls themselves. The selected device is stored in the menu items, not in a separate field.
 * Picking the system's container leads to a warning sheet instead of step two.
 */
#include "app/VolumeSelectionController.h"
#include "app/SystemVolumeWarningController.h"
#include "nibs.h"
#include "platform/ByteCountFormatter.h"
#include "platform/oslog.h"
#include "screen.h"

namespace app {

namespace {

// The format must take exactly one object argument, the device name or "(none)".
void logSelection(const char* format, const std::optional<std::string>& device) {
    CFStringRef s = CFStringCreateWithCString(nullptr, device ? device->c_str() : "(none)", kCFStringEncodingUTF8);
    os_log_debug(OS_LOG_DEFAULT, format, s);
    CFRelease(s);
}

bool hasVolume(const APFSContainerInfo& container, const std::string& device) {
    for (const APFSVolumeInfo& v : container.volumes)
        if (v.device == device) return true;
    return false;
}

} // namespace

VolumeSelectionController::VolumeSelectionController(Completion completion)
    : appkit::ViewController("VolumeSelectionController"), completion_(std::move(completion)) {
    nibs::ensure("VolumeSelectionController", nibs::volumeSelectionController);
    outlet("contentView", contentView_);
    outlet("containersListButton", containersListButton_);
    outlet("backstoresListButton", backstoresListButton_);
    outlet("confirmationCheckBox", confirmationCheckBox_);
    outlet("stepOneStatusView", stepOneStatusView_);
    outlet("stepTwoStatusView", stepTwoStatusView_);
    outlet("stepThreeStatusView", stepThreeStatusView_);
    outlet("stepTwoControls", stepTwoControls_);
    outlet("stepThreeControls", stepThreeControls_);
    outlet("convertButton", convertButton_);
    action("selectedContainerChanged:", [this](appkit::View* s) { selectedContainerChanged(s); });
    action("selectedBackstoreChanged:", [this](appkit::View* s) { selectedBackstoreChanged(s); });
    action("confirmationCheckBoxPressed:", [this](appkit::View* s) { confirmationCheckBoxPressed(s); });
    action("convertPressed:", [this](appkit::View* s) { convertPressed(s); });
}

std::shared_ptr<VolumeSelectionController> VolumeSelectionController::make(Completion completion) {
    return std::make_shared<VolumeSelectionController>(std::move(completion));
}

void VolumeSelectionController::viewDidLoad() {
    appkit::ViewController::viewDidLoad();
    screen::whiteBackground(contentView_.get());
    // The monitor belongs to this controller, so its callback holds a weak reference to avoid a
    // cycle.
    std::weak_ptr<Responder> weak = weak_from_this();
    mountMonitor_ = MountMonitor::make(dispatch_get_main_queue(), [weak](const std::vector<MountInfo>& records) {
        if (auto self = weak.lock()) static_cast<VolumeSelectionController&>(*self).reloadLists(records);
    });
    // Fills the lists once from the present records, without waiting for a mount change.
    reloadLists(mountMonitor_->records());
}

// Offers mounted volumes that have no APFS role, which leaves out special ones such as Preboot or
// Recovery. The flag adds a record at most once, in the order of the records.
std::vector<MountInfo> VolumeSelectionController::containerCandidates(
    const std::vector<MountInfo>& records, const std::vector<APFSContainerInfo>& containers) {
    std::vector<MountInfo> out;
    for (const MountInfo& r : records) {
        bool offered = false;
        for (const APFSContainerInfo& c : containers)
            for (const APFSVolumeInfo& v : c.volumes)
                if (!v.role && v.device == r.device) offered = true;
        if (offered) out.push_back(r);
    }
    return out;
}

// Sums the used space of the container's volumes that have a mount record; a volume without one
// adds nothing.
int64_t VolumeSelectionController::containerUsedSpace(const std::vector<MountInfo>& records,
                                                      const APFSContainerInfo& container) {
    int64_t used = 0;
    for (const APFSVolumeInfo& v : container.volumes)
        for (const MountInfo& r : records)
            if (r.device == v.device) {
                used += r.used;
                // One record per volume is enough; going on would count a device twice if it were
                // listed twice.
                break;
            }
    return used;
}

// A backstore must be writable, lie outside the container and have more free space than half of
// what the container uses. With volumes using 60 and 40 the limit is 50: a disk of 200 with 140
// used has 60 free and is offered, while one with exactly 50 free is not.
std::vector<MountInfo> VolumeSelectionController::backstoreCandidates(const std::vector<MountInfo>& records,
                                                                      const APFSContainerInfo& container) {
    int64_t half = containerUsedSpace(records, container) / 2;
    std::vector<MountInfo> out;
    for (const MountInfo& r : records)
        if (r.writable && !hasVolume(container, r.device) && r.size - r.used > half) out.push_back(r);
    return out;
}

// The pointer leads into containers_ and is valid until reloadLists replaces that vector, so it
// must not be stored.
const APFSContainerInfo* VolumeSelectionController::containerForVolume(const std::string& device) const {
    for (const APFSContainerInfo& c : containers_)
        if (hasVolume(c, device)) return &c;
    return nullptr;
}

// Gives nullopt both for no selection and for the "- Not Selected -" entry, which carries no
// device.
std::optional<std::string> VolumeSelectionController::selectedDevice(const appkit::PopUpButton& popUp) {
    const appkit::MenuItem* item = popUp.selectedItem();
    if (!item) return std::nullopt;
    return item->representedObject;
}

// Once a volume is chosen the placeholder can no longer be picked. The first entry is recognised
// as the placeholder by its missing device.
void VolumeSelectionController::disablePlaceholder(appkit::PopUpButton& popUp) {
    if (!popUp.items().empty() && !popUp.items().front().representedObject) popUp.itemAt(0).enabled = false;
}

// Rebuilds the list from scratch and leaves the placeholder selected, so callers must restore an
// earlier choice themselves.
void VolumeSelectionController::fillVolumePopUp(appkit::PopUpButton& popUp, const std::vector<MountInfo>& records) {
    using platform::foundation::formatFileByteCount;
    popUp.removeAllItems();
    for (const MountInfo& r : records) {
        appkit::MenuItem& item = popUp.addItem(r.name + " (" + formatFileByteCount(r.used) + " used of " +
                                               formatFileByteCount(r.size) + ")");
        item.image = appkit::resized(appkit::iconForFile(r.mountPoint), {16, 16});
        item.representedObject = r.device;
    }
    // Goes in last at the front, which moves the first volume from index 0 to index 1.
    popUp.insertItem("- Not Selected -", 0);
    popUp.selectItemAtIndex(0);
}

// Refreshes both lists after a mount change and keeps the user's choices where they are still on
// offer.
void VolumeSelectionController::reloadLists(const std::vector<MountInfo>& records) {
    auto listed = APFS::listContainers();
    // If the containers cannot be listed the list is empty, so no volume is offered and both
    // pop-ups fall back to the placeholder.
    containers_ = listed ? std::move(listed.value()) : std::vector<APFSContainerInfo>();
    std::vector<MountInfo> candidates = containerCandidates(records, containers_);
    // Both choices are read before the refill, which would otherwise wipe them.
    std::optional<std::string> container = selectedDevice(*containersListButton_);
    std::optional<std::string> backstore = selectedDevice(*backstoresListButton_);
    fillVolumePopUp(*containersListButton_, candidates);
    long index = container ? containersListButton_->indexOfItemWithRepresentedObject(*container) : -1;
    // The old choice counts just when it is still in the list and still belongs to a known
    // container.
    const APFSContainerInfo* info = index >= 0 ? containerForVolume(*container) : nullptr;
    if (info) {
        containersListButton_->selectItemAtIndex(index);
        disablePlaceholder(*containersListButton_);
        fillVolumePopUp(*backstoresListButton_, backstoreCandidates(records, *info));
        long b = backstore ? backstoresListButton_->indexOfItemWithRepresentedObject(*backstore) : -1;
        if (b >= 0) {
            backstoresListButton_->selectItemAtIndex(b);
            disablePlaceholder(*backstoresListButton_);
        }
    } else {
        // Without a container there is no space limit to check volumes against, so the backstore
        // list is left with the placeholder alone.
        fillVolumePopUp(*backstoresListButton_, {});
    }
    updateSteps();
}

void VolumeSelectionController::selectedContainerChanged(appkit::View*) {
    std::optional<std::string> device = selectedDevice(*containersListButton_);
    logSelection("selected target changed: %{public}@", device);
    // The confirmation was given for the earlier choice, so a new target must be confirmed again.
    confirmationCheckBox_->setState(appkit::OffState);
    const APFSContainerInfo* info = device ? containerForVolume(*device) : nullptr;
    if (!info) {
        fillVolumePopUp(*backstoresListButton_, {});
        updateSteps();
        return;
    }
    const SystemVolume& system = systemVolume();
    // The whole container is converted, so picking any volume of it counts, not just the system
    // volume itself.
    if (hasVolume(*info, system.device)) {
        // The choice is taken back before the sheet appears, so step one is open again whatever
        // the answer.
        containersListButton_->selectItemAtIndex(0);
        updateSteps();
        appkit::Window* window = view()->window();
        if (!window) return;
        // The sheet may outlive this screen; in that case the answer is dropped.
        std::weak_ptr<Responder> weak = weak_from_this();
        SystemVolumeWarningController::beginSheet(system.name, *window, [weak](appkit::ModalResponse response) {
            auto self = weak.lock();
            if (response == appkit::ModalResponseCancel || !self) return;
            auto& me = static_cast<VolumeSelectionController&>(*self);
            if (me.completion_) me.completion_(Result{Result::Kind::CreateRecovery, {}, {}});
        });
        return;
    }
    disablePlaceholder(*containersListButton_);
    fillVolumePopUp(*backstoresListButton_, backstoreCandidates(mountMonitor_ ? mountMonitor_->records()
                                                                              : std::vector<MountInfo>(),
                                                                 *info));
    updateSteps();
}

void VolumeSelectionController::selectedBackstoreChanged(appkit::View*) {
    std::optional<std::string> device = selectedDevice(*backstoresListButton_);
    logSelection("selected backstore changed: %{public}@", device);
    if (device) disablePlaceholder(*backstoresListButton_);
    // As with the target, a changed backstore needs a new confirmation.
    confirmationCheckBox_->setState(appkit::OffState);
    updateSteps();
}

void VolumeSelectionController::confirmationCheckBoxPressed(appkit::View*) { updateSteps(); }

// Looks everything up again instead of relying on the button's enabled state.
void VolumeSelectionController::convertPressed(appkit::View*) {
    std::optional<std::string> device = selectedDevice(*containersListButton_);
    std::optional<std::string> backstore = selectedDevice(*backstoresListButton_);
    const APFSContainerInfo* info = device ? containerForVolume(*device) : nullptr;
    if (!info || !backstore || !completion_) return;
    // Passes the device of the container, not that of the volume picked in the list.
    completion_(Result{Result::Kind::Convert, info->device, *backstore});
}

// Walks down through stacks and treats their contents one by one. Text fields are greyed through
// their colour, other controls get the enabled flag, and any other kind of view is left as it is.
void VolumeSelectionController::setControlsEnabled(appkit::View* view, bool enabled) {
    if (!view) return;
    if (dynamic_cast<appkit::StackView*>(view)) {
        for (const auto& sub : view->subviews()) setControlsEnabled(sub.get(), enabled);
    } else if (auto* text = dynamic_cast<appkit::TextField*>(view)) {
        text->setTextColor(enabled ? appkit::controlTextColor() : appkit::disabledControlTextColor());
    } else if (auto* control = dynamic_cast<appkit::Control*>(view)) {
        control->setEnabled(enabled);
    }
}

// Each step counts as done just when the one before it is. With a container and a backstore chosen
// but no tick, c and b are true and k is false: steps one and two show the check image, the tick
// box is enabled and Convert stays disabled.
void VolumeSelectionController::updateSteps() {
    bool c = selectedDevice(*containersListButton_).has_value();
    // Tying b to c makes a leftover backstore choice count for nothing after the container choice
    // has been taken back.
    bool b = c && selectedDevice(*backstoresListButton_).has_value();
    bool k = b && confirmationCheckBox_->state() == appkit::OnState;
    stepOneStatusView_->setImage(appkit::imageNamed(c ? "ico-24-ok" : "ico-24-step1"));
    stepTwoStatusView_->setImage(appkit::imageNamed(b ? "ico-24-ok" : "ico-24-step2"));
    setControlsEnabled(stepTwoControls_.get(), c);
    stepThreeStatusView_->setImage(appkit::imageNamed(k ? "ico-24-ok" : "ico-24-step3"));
    setControlsEnabled(stepThreeControls_.get(), b);
    convertButton_->setEnabled(k);
}

} // namespace app
