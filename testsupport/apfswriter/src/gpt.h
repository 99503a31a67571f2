// A GPT as a Mac lays it out: an EFI system partition, then the APFS container.
#pragma once
#include <cstdint>
#include "apfswriter/description.h"
#include "image.h"

namespace apfswriter {

uint64_t GptContainerOffset(const Gpt& gpt);
uint64_t GptImageSize(uint64_t containerOffset, uint64_t containerBytes);
bool WriteGpt(ImageFile* image, const Gpt& gpt, uint64_t containerOffset, uint64_t containerBytes,
              uint64_t imageBytes);

} // namespace apfswriter
