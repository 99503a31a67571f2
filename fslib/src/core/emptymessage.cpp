/*
 * A message sink that does nothing: texts and questions are dropped with a 0 result, totals and
 * positions read 0 whatever was set, IsBreak never asks for a stop, and Release leaves the object
 * as it is.
 */
#include "fslib/emptymessage.h"

namespace VORN {

uint32_t CEmptyMessage::Begin(const char*, ...) { return 0; }
uint32_t CEmptyMessage::End() { return 0; }
uint32_t CEmptyMessage::SetTotal(uint32_t, const uint64_t*, const char*, ...) { return 0; }
uint64_t CEmptyMessage::GetTotal() { return 0; }
void CEmptyMessage::SetPos(const uint64_t*) {}
uint64_t CEmptyMessage::GetPos() { return 0; }
void CEmptyMessage::AddPos(const uint64_t*) {}
uint32_t CEmptyMessage::GetPercent() { return 0; }
uint32_t CEmptyMessage::Reserved8() { return 0; }
uint32_t CEmptyMessage::Print(uint32_t, const char*, ...) { return 0; }
uint32_t CEmptyMessage::Ask(uint32_t, const char*, ...) { return 0; }
uint32_t CEmptyMessage::Reserved11() { return 0; }
bool CEmptyMessage::IsBreak(uint8_t) { return false; }
void CEmptyMessage::Release() {}

} // namespace VORN
