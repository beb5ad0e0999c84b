/*
 * Looks up a Windows error code in a fixed table of known texts and hands back the text with a
 * trailing line break. Codes outside the table report failure, and the caller's string is not
 * touched.
 */
#include "common/syserror.h"

#include <unordered_map>

namespace kwq {

bool systemErrorText(std::uint32_t code, std::wstring& text) {
    // The function-local static is built once, on the first call, and C++ makes that first build
    // safe when several threads call at once. Adding a code means adding a pair here; a duplicate
    // key in the list keeps only the first pair.
    static const std::unordered_map<std::uint32_t, const wchar_t*> table = {
        {0, L"The operation completed successfully."},
        {1, L"Incorrect function."},
        {2, L"The system cannot find the file specified."},
        {3, L"The system cannot find the path specified."},
        {5, L"Access is denied."},
        {6, L"The handle is invalid."},
        {8, L"Not enough memory resources are available to process this command."},
        {13, L"The data is invalid."},
        {14, L"Not enough memory resources are available to complete this operation."},
        {87, L"The parameter is incorrect."},
        {122, L"The data area passed to a system call is too small."},
        {183, L"Cannot create a file when that file already exists."},
        {232, L"The pipe is being closed."},
        {1060, L"The specified service does not exist as an installed service."},
        {1063, L"The service process could not connect to the service controller."},
        {1073, L"The specified service already exists."},
        {1225, L"The remote computer refused the network connection."},
        {1226, L"The network connection was gracefully closed."},
        {1236, L"The network connection was aborted by the local system."},
        {1326, L"The user name or password is incorrect."},
        {10048, L"Only one usage of each socket address (protocol/network address/port) is normally permitted."},
        {10053, L"An established connection was aborted by the software in your host machine."},
        {10054, L"An existing connection was forcibly closed by the remote host."},
        {10060, L"A connection attempt failed because the connected party did not properly respond after a period of time, or established connection failed because connected host has failed to respond."},
        {10061, L"No connection could be made because the target machine actively refused it."},
    };
    auto it = table.find(code);
    // An unknown code returns false before `text` is assigned, so the caller's old value stays.
    if (it == table.end()) return false;
    // The "\r\n" is appended to every text, so a caller that builds a one-line message must strip
    // it.
    text = std::wstring(it->second) + L"\r\n";
    return true;
}

}  // namespace kwq
