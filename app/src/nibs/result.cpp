/*
 * Builds the 640 by 400 view tree of the result screen in code. Apart from the root "view", the
 * names given to make are the outlet names in ResultViewController, so both must change together.
 */
#include "nibs.h"

namespace app::nibs {

void resultViewController(appkit::NibLoader& nib) {
    auto root = nib.make<appkit::View>("view");
    root->setFrame({0, 0, 640, 400});
    auto content = nib.make<appkit::View>("contentView");
    root->addSubview(content);
    content->addSubview(nib.make<appkit::ImageView>("statusImageView"));
    content->addSubview(nib.make<appkit::TextField>("titleTextField"));
    content->addSubview(nib.make<appkit::TextField>("statusTextField"));
    content->addSubview(nib.make<appkit::View>("customContentView"));
    content->addSubview(nib.make<appkit::StackView>("auxiliaryButtonsStackView"));
    content->addSubview(nib.make<appkit::StackView>("buttonsStackView"));
}

} // namespace app::nibs
