/*
 * Gives the base context its fixed names and derives the properties and configuration file paths
 * from the running module's path by replacing the last match of an extension text. Both path rules
 * are also free functions that take the path as an argument.
 */
#include "appcontext/applicationcontextbase.h"

#include "common/textconv.h"
#include "platform/system.h"

namespace kwq {

namespace {

std::wstring programPath() { return fromUtf8(platform::modulePath().string()); }

// Only the last occurrence is replaced, and the text is left untouched when there is none.
bool replaceLast(std::wstring& text, const std::wstring& what, const std::wstring& with) {
    const auto pos = text.rfind(what);
    if (pos == std::wstring::npos) return false;
    text.replace(pos, what.size(), with);
    return true;
}

}  // namespace

ApplicationContextBase::~ApplicationContextBase() = default;

void ApplicationContextBase::init() {}

std::string ApplicationContextBase::getCompanyName() { return "Veldmark"; }
std::string ApplicationContextBase::getProductName() { return "KWQ-GATEWAY"; }
std::wstring ApplicationContextBase::getCompanyNameW() { return L"Veldmark"; }
std::wstring ApplicationContextBase::getProductNameW() { return L"KWQ-GATEWAY"; }

std::wstring ApplicationContextBase::getPropertiesFilePath() { return propertiesFilePathFor(programPath()); }
std::wstring ApplicationContextBase::getConfigFilePath() { return configFilePathFor(programPath()); }

std::wstring propertiesFilePathFor(const std::wstring& modulePath) {
    if (modulePath.empty()) return {};
    std::wstring path = modulePath;
    // replaceLast stands left of the || so that it runs even when found is already true. Example:
    // "gw.exe" becomes "gw.properties", while a path containing none of the three yields empty.
    bool found = replaceLast(path, L".exe", L".properties");
    found = replaceLast(path, L".dll", L".properties") || found;
    found = replaceLast(path, L".ds", L".properties") || found;
    return found ? path : std::wstring();
}

std::wstring configFilePathFor(const std::wstring& modulePath) {
    if (modulePath.empty()) return {};
    std::wstring path = modulePath;
    // The result is not checked, so a path without ".exe" is returned unchanged.
    replaceLast(path, L".exe", L".cfg");
    return path;
}

}  // namespace kwq
