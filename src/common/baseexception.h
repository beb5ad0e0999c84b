// The common exception type of the program's own code: a message, the place
// where it was raised and an optional Windows error code, formatted into one
// multi-line text.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace kwq {

class BaseException : public std::exception {
public:
    BaseException(const wchar_t* message, const wchar_t* file, const wchar_t* function, std::int32_t line);
    BaseException(const BaseException& other);
    BaseException& operator=(const BaseException& other);
    ~BaseException() override;

    // The formatted text in UTF-8, for generic handlers (Thrift, terminate).
    const char* what() const noexcept override;
    // The same text as wide characters. Each call builds the text anew; the
    // address stays valid until the next call on this object.
    const wchar_t* wwhat() const noexcept;
    // The exception's name; the base has none (null).
    virtual const wchar_t* name() const noexcept;

    std::int32_t line() const { return line_; }
    const std::wstring& file() const { return file_; }
    const std::wstring& function() const { return function_; }
    const std::wstring& message() const { return message_; }
    std::uint32_t errorCode() const { return errorCode_; }
    void setErrorCode(std::uint32_t code) { errorCode_ = code; }

private:
    std::wstring format() const;

    std::int32_t line_;
    std::wstring file_;
    std::wstring function_;
    std::wstring message_;
    std::uint32_t errorCode_ = 0;
    mutable std::wstring text_;
    mutable std::string textUtf8_;
};

// Logs the text of any caught standard exception: a BaseException's wide
// text, else the narrow what() widened.
std::wstring exceptionText(const std::exception& e);

}  // namespace kwq

// Raises an exception of the given BaseException type at the current place.
#define KWQ_WIDEN2(x) L##x
#define KWQ_WIDEN(x) KWQ_WIDEN2(x)
#define KWQ_THROW(Type, message, function) throw Type((message), KWQ_WIDEN(__FILE__), (function), __LINE__)
