/*
 * Implements BaseException. The constructor stores the place and the message, and format builds
 * the multi-line text from them, from the name() override and from the error code. wwhat and what
 * rebuild that text into the mutable members on every call.
 */
#include "common/baseexception.h"

#include <sstream>

#include "common/textconv.h"
#include "common/syserror.h"

namespace kwq {

// Null file, function or message pointers are stored as empty strings.
BaseException::BaseException(const wchar_t* message, const wchar_t* file, const wchar_t* function,
                             std::int32_t line)
    : line_(line),
      file_(file ? file : L""),
      function_(function ? function : L""),
      message_(message ? message : L"") {}

BaseException::BaseException(const BaseException& other) = default;
BaseException& BaseException::operator=(const BaseException& other) = default;
BaseException::~BaseException() = default;

const wchar_t* BaseException::name() const noexcept { return nullptr; }

std::wstring BaseException::format() const {
    std::wostringstream out;
    out << L"\n" << std::flush;
    const wchar_t* n = name();
    out << (n ? n : L"Exception");
    out << L"\n" << std::flush;
    // A line of -1 means the place is unknown, so only "thrown." is written.
    if (line_ != -1)
        out << L" thrown at " << file_ << L"/" << function_ << L"/" << line_ << L".";
    else
        out << L" thrown.";
    out << L"\n" << std::flush;
    out << L"Message was: " << message_;
    if (errorCode_ != 0) {
        std::wstring description;
        // A code without a system text is still printed, with a fixed description in place of the
        // reason.
        if (!systemErrorText(errorCode_, description))
            description = L"Error while converting errornumber to string!";
        out << L"\n" << std::flush << L"Error code: " << errorCode_;
        out << L"\n" << std::flush << L"Error descripton: " << description;
    }
    return out.str();
}

const wchar_t* BaseException::wwhat() const noexcept {
    try {
        text_ = format();
    } catch (...) {
        // Out of memory while formatting: keep whatever text was there.
    }
    return text_.c_str();
}

const char* BaseException::what() const noexcept {
    try {
        // wwhat cannot throw, so only the UTF-8 conversion can lead to the fixed text here.
        textUtf8_ = toUtf8(wwhat());
    } catch (...) {
        return "BaseException (text unavailable)";
    }
    return textUtf8_.c_str();
}

std::wstring exceptionText(const std::exception& e) {
    // The dynamic_cast picks the wide text for this type and its subclasses, and other exceptions
    // have their what() decoded as UTF-8.
    if (auto* own = dynamic_cast<const BaseException*>(&e)) return own->wwhat();
    return fromUtf8(e.what());
}

}  // namespace kwq
