// The program's message table: the texts of the event categories and event
// messages of the event source "KWQGateway". Messages take insertion
// strings %1 to %99.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kwq::platform {

// Event categories.
constexpr std::uint16_t kCategoryServiceStatus = 1;
constexpr std::uint16_t kCategoryGeneral = 2;
constexpr std::uint16_t kCategoryAuthorisation = 3;

// Event messages.
constexpr std::uint32_t kMsgServiceStarted = 100;
constexpr std::uint32_t kMsgServiceStopped = 101;
constexpr std::uint32_t kMsgStartFailed = 102;
constexpr std::uint32_t kMsgPortInUse = 103;
constexpr std::uint32_t kMsgGeneralError = 1000;

// The text of a table entry (category or message) without the line end the
// table stores behind each text; null when the id is not in the table.
const wchar_t* messageTableText(std::uint32_t id);

// A message with its insertion strings put in: %n (1-99) becomes the n-th
// string, "%%" a single '%'. An insertion without a string stays as it is,
// and inserted text is not expanded again. An id outside the table gives the
// text the event viewer shows for it.
std::wstring formatEventMessage(std::uint32_t eventId, const std::vector<std::wstring>& strings);

}  // namespace kwq::platform
