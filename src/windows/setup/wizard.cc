#include <memory>
#include <thread>

#include "brand/brand.h"
#include "desktop/lang.h"
#include "desktop/plan.h"
#include "desktop/probe.h"
#include "desktop/text.h"
#include "desktop/winpath.h"
#include "setup/setup.h"

namespace vesk::setup {
namespace {

// The wizard state of one window. The folder and language are written by bindings on the window
// thread before a task starts and only read by that task. Tasks hold the state alive through a
// shared pointer; they reach the page only by dispatch to the window thread.
class setupUI : public std::enable_shared_from_this<setupUI> {
 public:
  setupUI(std::shared_ptr<webview::WebView> view, Platform& platform, Deps& deps,
          desktop::Files files, std::string dir, std::string lang)
      : view_(std::move(view)),
        w_(*view_),
        platform_(platform),
        deps_(deps),
        files_(std::move(files)),
        dir_(std::move(dir)),
        lang_(std::move(lang)) {}

  // The bindings run on the window thread while runWizard holds this state.
  void Bind() {
    webview::Bind(w_, "defaultDir", [this] { return dir_; });
    webview::Bind(w_, "browse", [this](std::string) {
      return platform_.BrowseFolder(w_.Window(), browseTitle(lang_));
    });
    webview::Bind(w_, "check", [this](std::string dir, std::string lang) {
      beginCheck(std::move(dir), std::move(lang));
    });
    webview::Bind(w_, "startInstall", [this](std::string dir, bool launch, std::string lang) {
      start(std::move(dir), launch, std::move(lang));
    });
    webview::Bind(w_, "setLang", [this](std::string lang) { setLang(lang); });
    webview::Bind(w_, "finish", [this] { w_.Terminate(); });
  }

  // The page's language, chosen by the user: the caption follows it.
  void setLang(const std::string& lang) {
    if (lang.empty()) return;
    lang_ = desktop::NormalizeLang(lang);
    platform_.SetTitle(w_.Window(), windowTitle(lang_));
  }

  void beginCheck(std::string dir, std::string lang) {
    setLang(lang);
    std::thread([ui = shared_from_this(), dir = std::move(dir), lang = lang_] {
      const std::string reply =
          desktop::EncodeCheck(desktop::CheckFor(desktop::Collect(ui->deps_.host, dir), lang));
      ui->Call("onCheck(" + reply + ")");
    }).detach();
  }

  void start(std::string dir, bool launch, std::string lang) {
    if (!desktop::TrimSpace(dir).empty()) dir_ = std::move(dir);
    setLang(lang);
    std::thread([ui = shared_from_this(), launch, dir = dir_, lang = lang_] {
      desktop::Options o;
      o.Dir = dir;
      o.Files = ui->files_;
      o.LaunchApp = launch;
      o.Lang = lang;
      o.Progress = [&ui](int percent, const std::string& text) {
        ui->Call(fmt::format("onProgress({}, {})", percent, webview::ToJSONText(text)));
      };
      desktop::Installer in{ui->deps_.host, ui->deps_.http, ui->deps_.rootfs};
      Status done = desktop::Install(in, std::stop_token(), o);
      if (!done && done.error().Is(desktop::ErrNeedAdmin)) {
        // The shell's consent prompt is owned by the window, so the window thread asks for it.
        ui->w_.Dispatch([ui, params = relaunchParams(dir, lang)] {
          const Status relaunched = ui->platform_.RelaunchElevated(ui->w_.Window(), params);
          if (relaunched) {
            // The elevated copy goes on; this window closes.
            ui->w_.Terminate();
            return;
          }
          ui->w_.Eval(Done(relaunched));
        });
        return;
      }
      ui->Call(Done(done));
    }).detach();
  }

 private:
  static std::string Done(const Status& done) {
    return "onDone(" + webview::ToJSONText(done ? std::string() : done.error().message()) + ")";
  }
  void Call(std::string script) {
    w_.Dispatch([ui = shared_from_this(), script = std::move(script)] { ui->w_.Eval(script); });
  }

  // Shared with the tasks, so a late dispatch never reaches a freed window object.
  std::shared_ptr<webview::WebView> view_;
  webview::WebView& w_;
  Platform& platform_;
  Deps& deps_;
  const desktop::Files files_;
  std::string dir_;
  std::string lang_;
};

}  // namespace

Status runWizard(Platform& platform, Deps& deps, desktop::Files files, bool automatic,
                 std::string dir, std::string lang) {
  if (dir.empty()) dir = defaultInstallDir(deps.host);
  files.Icon = brand::ICO();
  const std::string data = desktop::winpath::Join(defaultInstallDir(deps.host), "setup-webview");
  if (auto made = deps.host.files.MkdirAll(data); !made) return made;
  lang = desktop::NormalizeLang(lang);
  std::shared_ptr<webview::WebView> w = platform.CreateView({.dataDir = data,
                                                             .title = windowTitle(lang),
                                                             .width = 760,
                                                             .height = 620,
                                                             .center = true,
                                                             .focus = true,
                                                             .devTools = false});
  if (!w) return Fail(Error("не найден WebView2, он нужен для окна установки"));
  platform.SetWindowIcon(w->Window());
  auto ui = std::make_shared<setupUI>(w, platform, deps, std::move(files), dir, lang);
  ui->Bind();
  if (automatic) w->Init(autoScript(dir, lang));
  w->SetHTML(withLogo(PageHTML()));
  w->Run();
  w->Destroy();
  return {};
}

}  // namespace vesk::setup
