// The application context's base: its configuration lock, the start hook,
// the company and product names and the program's own file paths.
#pragma once

#include <mutex>
#include <string>

namespace kwq {

class ApplicationContextBase {
public:
    virtual ~ApplicationContextBase();

    // Virtual operations in this order.
    virtual std::mutex& getConfigMutex() = 0;
    // Called by the service start right after the context is built.
    virtual void init();
    virtual std::string getCompanyName();     // "Veldmark"
    virtual std::string getProductName();     // "KWQ-GATEWAY"
    virtual std::wstring getCompanyNameW();   // L"Veldmark"
    virtual std::wstring getProductNameW();   // L"KWQ-GATEWAY"
    // The program file's path with ".exe", then ".dll", then ".ds" (the last
    // of each) replaced by ".properties"; empty when none is found or the
    // path cannot be taken.
    virtual std::wstring getPropertiesFilePath();
    // The program file's path with its last ".exe" replaced by ".cfg";
    // empty when the path cannot be taken.
    virtual std::wstring getConfigFilePath();
};

// The two path rules on a given program path.
std::wstring propertiesFilePathFor(const std::wstring& modulePath);
std::wstring configFilePathFor(const std::wstring& modulePath);

}  // namespace kwq
