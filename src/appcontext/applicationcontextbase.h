// Interim base of the application context (names and paths of the program);
// replaced by the full version with the install settings.
#pragma once

#include <mutex>
#include <string>

namespace kwq {

class ApplicationContextBase {
public:
    virtual ~ApplicationContextBase() = default;
    virtual std::mutex& getConfigMutex() = 0;
    virtual void init() {}
    virtual std::string getCompanyName() const { return "Veldmark"; }
    virtual std::string getProductName() const { return "KWQ-GATEWAY"; }
    virtual std::wstring getCompanyNameW() const { return L"Veldmark"; }
    virtual std::wstring getProductNameW() const { return L"KWQ-GATEWAY"; }
    virtual std::wstring getPropertiesFilePath() const { return std::wstring(); }
    virtual std::wstring getConfigFilePath() const { return std::wstring(); }
};

}  // namespace kwq
