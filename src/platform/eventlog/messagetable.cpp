/*
 * Maps event ids to message texts from a fixed table and expands the %n insertion markers of such
 * a text with the caller's strings; an id outside the table gets a generic text with the strings
 * appended.
 */
#include "platform/eventlog/messagetable.h"

namespace kwq::platform {

namespace {

struct Entry {
    std::uint32_t id;
    const wchar_t* text;
};

const Entry kTable[] = {
    {1, L"KWQ Gateway Service Status"},
    {2, L"KWQ Gateway General"},
    {3, L"KWQ Gateway Authorisation"},
    {100, L"The KWQ Gateway service has been started successful."},
    {101, L"The KWQ Gateway service has been shut down successful."},
    {102, L"The KWQ Gateway has failed to start. Error was: %1"},
    {103, L"The KWQ Gateway has failed to start because another process is binding to port 443! End this process and "
          L"start the service again."},
    {1000, L"The KWQ Gateway encountered the following Error: %1"},
};

bool isDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

}  // namespace

const wchar_t* messageTableText(std::uint32_t id) {
    for (const auto& e : kTable) {
        if (e.id == id) return e.text;
    }
    return nullptr;
}

std::wstring formatEventMessage(std::uint32_t eventId, const std::vector<std::wstring>& strings) {
    const wchar_t* text = messageTableText(eventId);
    if (text == nullptr) {
        std::wstring out = L"The description for Event ID " + std::to_wstring(eventId) +
                           L" from source KWQGateway cannot be found.";
        // Strings are appended in order, each after one space.
        for (const auto& s : strings) out += L" " + s;
        return out;
    }
    const std::wstring message(text);
    std::wstring out;
    for (std::size_t i = 0; i < message.size(); ++i) {
        // A % at the very end is kept as it is.
        if (message[i] != L'%' || i + 1 >= message.size()) {
            out.push_back(message[i]);
            continue;
        }
        if (message[i + 1] == L'%') {
            out.push_back(L'%');
            ++i;
            continue;
        }
        // %0 and a % before a non-digit stay literal.
        if (!isDigit(message[i + 1]) || message[i + 1] == L'0') {
            out.push_back(message[i]);
            continue;
        }
        std::size_t n = static_cast<std::size_t>(message[i + 1] - L'0');
        std::size_t end = i + 2;
        // A marker takes one or two digits, so %12 is string 12 and %123 is string 12 followed by
        // 3; "Error was: %1" with {"disk"} gives "Error was: disk".
        if (end < message.size() && isDigit(message[end])) n = n * 10 + static_cast<std::size_t>(message[end++] - L'0');
        // A number beyond the strings given keeps the marker as text, so %2 with one string stays
        // %2; inserted strings are not scanned again.
        if (n <= strings.size()) out += strings[n - 1];
        else out.append(message, i, end - i);
        i = end - 1;
    }
    return out;
}

}  // namespace kwq::platform
