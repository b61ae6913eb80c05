// The error classes every module raises. Each class knows its own name, because the
// program's entry reports an escaping error as "ClassName: message".
//
// Nothing here aborts: an "assertion failure" is an EAssertionFailed exception, since
// several checks are reached by data from the network or from files.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace plat {

// The general error class: an English message and a class name.
class Exception : public std::exception {
 public:
  explicit Exception(std::string AMessage) : FMessage(std::move(AMessage)) {}

  const char* what() const noexcept override { return FMessage.c_str(); }
  const std::string& Message() const noexcept { return FMessage; }
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string FMessage;
};

// Declares an error class `Name` derived from `Base` that reports `Name` as its class name.
// `Base` may be qualified (plat::Exception from another namespace).
#define PLAT_DECLARE_EXCEPTION(Name, Base)                            \
  class Name : public Base {                                          \
    using TBase = Base;                                               \
                                                                      \
   public:                                                            \
    using TBase::TBase;                                               \
    const char* ClassName() const noexcept override { return #Name; } \
  }

PLAT_DECLARE_EXCEPTION(EArgumentException, Exception);
PLAT_DECLARE_EXCEPTION(EArgumentOutOfRangeException, EArgumentException);
PLAT_DECLARE_EXCEPTION(EArgumentNilException, EArgumentException);
PLAT_DECLARE_EXCEPTION(EInvalidOperation, Exception);
PLAT_DECLARE_EXCEPTION(EIntfCastError, Exception);
PLAT_DECLARE_EXCEPTION(EListError, Exception);
PLAT_DECLARE_EXCEPTION(EConvertError, Exception);
PLAT_DECLARE_EXCEPTION(EAssertionFailed, Exception);
// A file that cannot be opened, read or written.
PLAT_DECLARE_EXCEPTION(EInOutError, Exception);

// Raises EAssertionFailed with the message "Assertion failure (AModule)".
[[noreturn]] void AssertionFailed(const char* AModule);

// Checks a precondition that only a programming error (or malformed outside data that
// reaches an internal check) can break.
inline void Assert(bool ACondition, const char* AModule) {
  if (!ACondition) [[unlikely]]
    AssertionFailed(AModule);
}

// The class name and message of any error, for reporting: our own classes report
// their names; std::bad_alloc is "EOutOfMemory: Out of memory"; any other standard
// error is an "Exception" with its what() text.
struct TErrorDescription {
  std::string ClassName;
  std::string Message;
};
TErrorDescription DescribeError(const std::exception_ptr& AError);

}  // namespace plat
