/*
 * Raises the assertion error, and describes a stored exception by rethrowing it into a chain of
 * catches.
 */
#include "platform/Exceptions.h"

#include <new>

namespace plat {

void AssertionFailed(const char* AModule) {
  throw EAssertionFailed(std::string("Assertion failure (") + AModule + ")");
}

TErrorDescription DescribeError(const std::exception_ptr& AError) {
  if (!AError) return {"Exception", ""};
  // The order counts: Exception and std::bad_alloc both derive from std::exception, whose handler
  // would otherwise take them.
  try {
    std::rethrow_exception(AError);
  } catch (const Exception& E) {
    return {E.ClassName(), E.Message()};
  } catch (const std::bad_alloc&) {
    return {"EOutOfMemory", "Out of memory"};
  } catch (const std::exception& E) {
    return {"Exception", E.what()};
  } catch (...) {
    return {"Exception", "Unknown error"};
  }
}

}  // namespace plat
