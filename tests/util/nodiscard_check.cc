// Compiled, never linked, by nodiscard_check.cmake: a Status or Result dropped without a word must
// stop the build; the two sanctioned ways of dropping one must not.
#include "util/error.h"

vesk::Status Step();
vesk::Result<int> Count();

void Caller() {
#if defined(DROP_STATUS)
  Step();
#elif defined(DROP_RESULT)
  Count();
#else
  vesk::IgnoreError(Step(), "the sanctioned helper");
  vesk::IgnoreError(Count(), "the sanctioned helper");
  (void)Step();  // the sanctioned cast
#endif
}
