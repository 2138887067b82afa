/*
 * Keeps the soft open-file limit found before raising it to the hard one, for started children to
 * get back.
 */
#include "util/limits.h"

namespace vesk {
namespace {

rlimit found{};
bool raised = false;

}  // namespace

void RaiseOpenFileLimit() {
  rlimit now{};
  // Already at the hard limit: nothing is recorded and children get null.
  if (getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur == now.rlim_max) return;
  const rlimit wanted{now.rlim_max, now.rlim_max};
  if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) return;
  found = now;
  raised = true;
}

const rlimit* ChildOpenFileLimit() {
  return raised ? &found : nullptr;
}

}  // namespace vesk
