#include "client/run.h"

#include "client/parse.h"

namespace vesk::client {

Status run(const std::vector<std::string>& args, Console& console) {
  Result<Request> request = parse(args, console.err);
  if (!request) return Fail(request.error());
  return call(*request, console);
}

}  // namespace vesk::client
