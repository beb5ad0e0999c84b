/*
 * Tests the text a BaseException builds from message, file, function, line and error code: wwhat()
 * gives it wide and what() the same text in UTF-8, a subclass changes only the name line through
 * name(), and exceptionText reads it through a std::exception reference.
 */
#include "common/baseexception.h"

#include <gtest/gtest.h>

#include "common/textconv.h"

namespace kwq {
namespace {

class NamedException : public BaseException {
public:
    using BaseException::BaseException;
    const wchar_t* name() const noexcept override { return L"PduParsingException"; }
};

TEST(BaseException, TextForms) {
    struct Case {
        const char* what;
        std::int32_t line;
        std::uint32_t code;
        bool named;
        std::wstring expected;
    } cases[] = {
        {"no place known", -1, 0, false, L"\nException\n thrown.\nMessage was: boom"},
        {"line zero is a place", 0, 0, false, L"\nException\n thrown at f.cpp/F::g/0.\nMessage was: boom"},
        {"negative other than -1", -2, 0, false, L"\nException\n thrown at f.cpp/F::g/-2.\nMessage was: boom"},
        {"named subclass", 1167, 0, true,
         L"\nPduParsingException\n thrown at f.cpp/F::g/1167.\nMessage was: boom"},
        {"known code", 7, 5, false,
         L"\nException\n thrown at f.cpp/F::g/7.\nMessage was: boom\nError code: 5\n"
         L"Error descripton: Access is denied.\r\n"},
        {"unknown code", 7, 0xDEADBEEF, false,
         L"\nException\n thrown at f.cpp/F::g/7.\nMessage was: boom\nError code: 3735928559\n"
         L"Error descripton: Error while converting errornumber to string!"},
    };
    // Only line -1 drops the place; zero and other negative lines are printed. Code 0 adds no
    // error lines, a code with a description adds it, and one without gets a fixed fallback text,
    // the number shown in unsigned decimal.
    for (const auto& c : cases) {
        std::unique_ptr<BaseException> e(c.named ? new NamedException(L"boom", L"f.cpp", L"F::g", c.line)
                                                 : new BaseException(L"boom", L"f.cpp", L"F::g", c.line));
        e->setErrorCode(c.code);
        EXPECT_EQ(std::wstring(e->wwhat()), c.expected) << c.what;
        // The narrow what() carries the same text in UTF-8.
        EXPECT_EQ(std::string(e->what()), toUtf8(c.expected)) << c.what;
    }
}

TEST(BaseException, RepeatedCallsAndCopiesCarryTheText) {
    // A character outside the basic plane checks that the wide and UTF-8 forms still agree after a
    // copy and repeated calls.
    NamedException e(L"Fehler \u00e4 \U0001F600", L"a.cpp", L"X::y", 3);
    const std::wstring first = e.wwhat();
    EXPECT_EQ(std::wstring(e.wwhat()), first);
    NamedException copy(e);
    EXPECT_EQ(std::wstring(copy.wwhat()), first);
    EXPECT_EQ(fromUtf8(copy.what()), first);
    EXPECT_EQ(std::wstring(copy.name()), L"PduParsingException");
}

TEST(BaseException, CaughtAsStandardException) {
    try {
        // KWQ_THROW is given no file or line, so only the function followed by / is checked.
        KWQ_THROW(NamedException, L"bad pdu", L"RpcConnector::read");
    } catch (const std::exception& e) {
        const std::wstring text = exceptionText(e);
        EXPECT_NE(text.find(L"PduParsingException"), std::wstring::npos);
        EXPECT_NE(text.find(L"Message was: bad pdu"), std::wstring::npos);
        EXPECT_NE(text.find(L"RpcConnector::read/"), std::wstring::npos);
    }
    std::runtime_error plain("plain text");
    // For a plain standard exception the text is just its message.
    EXPECT_EQ(exceptionText(plain), L"plain text");
}

}  // namespace
}  // namespace kwq
