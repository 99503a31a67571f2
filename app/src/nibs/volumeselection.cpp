/*
 * Builds the three-step screen on which the user picks a container, picks a volume for temporary
 * data and confirms the conversion. Each step has a status image, and steps two and three keep
 * their controls in a stack that VolumeSelectionController enables or greys as a whole. Outlet and
 * action strings must match those registered in that controller.
 */
#include "nibs.h"

namespace app::nibs {

namespace {

std::shared_ptr<appkit::TextField> label(const char* text) {
    auto t = std::make_shared<appkit::TextField>();
    t->setStringValue(text);
    return t;
}

} // namespace

void volumeSelectionController(appkit::NibLoader& nib) {
    auto root = nib.make<appkit::View>("view");
    root->setFrame({0, 0, 640, 400});
    auto content = nib.make<appkit::View>("contentView");
    root->addSubview(content);

    content->addSubview(nib.make<appkit::ImageView>("stepOneStatusView"));
    content->addSubview(label("Choose a volume of the APFS container to convert:"));
    auto containers = nib.make<appkit::PopUpButton>("containersListButton");
    nib.wire(*containers, "selectedContainerChanged:");
    content->addSubview(containers);

    content->addSubview(nib.make<appkit::ImageView>("stepTwoStatusView"));
    // The label and the pop-up go into this stack, not straight into content, because
    // setControlsEnabled reaches them by walking down the stepTwoControls outlet.
    auto stepTwo = std::make_shared<appkit::StackView>();
    nib.connect("stepTwoControls", stepTwo);
    stepTwo->addArrangedSubview(label("Choose a volume to hold temporary data during the conversion:"));
    auto backstores = nib.make<appkit::PopUpButton>("backstoresListButton");
    nib.wire(*backstores, "selectedBackstoreChanged:");
    stepTwo->addArrangedSubview(backstores);
    content->addSubview(stepTwo);

    content->addSubview(nib.make<appkit::ImageView>("stepThreeStatusView"));
    auto stepThree = std::make_shared<appkit::StackView>();
    nib.connect("stepThreeControls", stepThree);
    // The tick box is made by hand, so connect supplies the outlet name that make would otherwise
    // give.
    auto check = std::make_shared<appkit::Button>(true);
    nib.connect("confirmationCheckBox", check);
    check->setTitle("I have a backup of my data and want to convert the container in place");
    nib.wire(*check, "confirmationCheckBoxPressed:");
    stepThree->addArrangedSubview(check);
    content->addSubview(stepThree);

    auto convert = nib.make<appkit::Button>("convertButton");
    convert->setTitle("Convert");
    nib.wire(*convert, "convertPressed:");
    content->addSubview(convert);
}

} // namespace app::nibs
