// A web view that forwards to a ChromiumView the test owns, so the test can still read the
// browser's errors after the program under test has released its window.
#pragma once

#include <memory>

#include "support/chromium.h"

namespace vesk::webview::testing {

class ViewProxy final : public WebView {
 public:
  explicit ViewProxy(ChromiumView& v) : v_(v) {}
  void* Window() override { return v_.Window(); }
  void Bind(const std::string& name, Binding fn) override { v_.Bind(name, std::move(fn)); }
  void Init(const std::string& script) override { v_.Init(script); }
  void SetHTML(const std::string& html) override { v_.SetHTML(html); }
  void Run() override { v_.Run(); }
  void Dispatch(std::function<void()> fn) override { v_.Dispatch(std::move(fn)); }
  void Eval(const std::string& script) override { v_.Eval(script); }
  void Terminate() override { v_.Terminate(); }
  void Destroy() override { v_.Destroy(); }

 private:
  ChromiumView& v_;
};

}  // namespace vesk::webview::testing
