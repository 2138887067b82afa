// A test CA and a server certificate for 127.0.0.1 signed by it, made with openssl in a
// directory of the test. The registries of the tests serve with them; the daemon trusts the CA
// through VESK_REGISTRY_CA.
#pragma once

#include <string>

#include "util/files.h"
#include "util/process.h"

namespace vesk::testing {

struct TestCerts {
  std::string ca, cert, key;

  static TestCerts Make(const std::string& dir) {
    const auto run = [](std::vector<std::string> argv) {
      process::Command cmd;
      cmd.argv = std::move(argv);
      auto done = process::Run(cmd);
      if (!done || !done->ok()) std::abort();
    };
    const std::string ec = "ec_paramgen_curve:prime256v1";
    TestCerts c{dir + "/ca.crt", dir + "/server.crt", dir + "/server.key"};
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-days", "2",
         "-subj", "/CN=vesk test CA", "-keyout", dir + "/ca.key", "-out", c.ca});
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-subj", "/CN=127.0.0.1",
         "-keyout", c.key, "-out", dir + "/server.csr"});
    if (!files::Write(dir + "/ext", "subjectAltName=IP:127.0.0.1,DNS:registry.test\n"))
      std::abort();
    run({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", c.ca, "-CAkey",
         dir + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", dir + "/ext", "-out",
         c.cert});
    return c;
  }
};

}  // namespace vesk::testing
