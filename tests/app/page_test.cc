// The app's page in headless Chromium with the real bindings and a scripted distribution: every
// section in both themes and four languages, escaping, filters and search, confirm-on-second-
// click deletes, the sheets, the account panel and the settings panel.
#include <gtest/gtest.h>

#include "chromium_app.h"

namespace vesk::app {
namespace {

using nlohmann::json;

// The page's text keys, one table per language.
const std::vector<std::string> kKeys = {"starting",      "up",
                                        "down",          "create",
                                        "search",        "containers",
                                        "images",        "volumes",
                                        "networks",      "all",
                                        "runningF",      "stoppedF",
                                        "name",          "image",
                                        "state",         "address",
                                        "ports",         "running",
                                        "stopped",       "stop",
                                        "logs",          "open",
                                        "size",          "path",
                                        "used",          "usage",
                                        "subnet",        "gateway",
                                        "attached",      "del",
                                        "confirm",       "emptyC",
                                        "emptyI",        "emptyV",
                                        "emptyN",        "none",
                                        "unpublished",   "settings",
                                        "lang",          "langHint",
                                        "theme",         "themeHint",
                                        "dark",          "light",
                                        "tray",          "trayHint",
                                        "quit",          "quitHint",
                                        "quitBtn",       "remove",
                                        "removeHint",    "removeBtn",
                                        "cpu",           "ram",
                                        "logTitle",      "close",
                                        "upTitle",       "upWait",
                                        "fail",          "account",
                                        "accountLead",   "email",
                                        "password",      "login",
                                        "register",      "skip",
                                        "logout",        "signed",
                                        "invalid_email", "short_password",
                                        "email_taken",   "wrong_password",
                                        "unauthorized",  "rate_limited",
                                        "unavailable",   "check",
                                        "checkHint",     "checkBtn",
                                        "checkTitle",    "checkWait",
                                        "restart",       "endExit",
                                        "endSignal",     "endStopped",
                                        "endFailed",     "endUnknown",
                                        "endWhy",        "healthy",
                                        "unhealthy",     "healthStarting"};

// A name that would run script if the page put it in as markup; the page test looks for an img
// element and for window.pwned.
constexpr const char* kHostile = "<img src=x onerror=\"window.pwned=1\">";

// Each test gets a fresh scripted distribution and a ChromiumApp that the test starts with it,
// optionally with a language and a theme.
class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT in SetUp ends the test before anything starts when the sandbox variable is not
    // exactly "1".
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
    // Marks the daemon as running, so the status line reads running without a start.
    distro.running = true;
    // Three containers. The first runs and publishes 8080 (its nonzero seventh field goes with the
    // one running card the tests expect). The second has the hostile name and an image with both
    // kinds of quote. The third has no name, network, ports or address, which tests the ID as
    // title and "not published".
    distro.inventory.Containers = {
        {"a1b2c3d4e5f6", "web", "busybox", "vesk0", {"8080:80"}, "10.20.1.2", 42, "", false, "", 0},
        {"0f0f0f0f0f0f", kHostile, "alp'ine\"x", "vesk0", {}, "10.20.1.3", 0, "", false, "", 0},
        {"123456789abc", "", "busybox", "", {}, "", 0, "", false, "", 0}};
    // Sizes are counted in 1024s: 3 << 20 bytes is 3 MiB, and 1610612736 is 1.5 × 1024³. The image
    // name carries both quote kinds.
    distro.inventory.Images = {{"busybox", 3 << 20}, {"it's\"img", 1610612736}};
    // One named volume in use by the first container, and one without a name, which the page must
    // not offer to delete.
    distro.inventory.Volumes = {{"data", "/var/lib/vesk/volumes/data", {"a1b2c3d4e5f6"}},
                                {"", "/var/lib/vesk/volumes/anon", {}}};
    distro.inventory.Networks = {{"vesk0", "10.20.1.0/24", "10.20.1.1", 2}};
  }
  // Opens the section menu, then picks the entry whose data-arg equals name. The name goes into
  // the selector unquoted, so it must be a plain word.
  void Section(const std::string& name) {
    app.Click("#section-btn");
    app.Click("#menu [data-arg=" + name + "]");
  }
  // Lists every Linux and Veskd call as the working folder followed by the arguments with single
  // spaces, so an empty folder gives a leading space. The distribution's mutex is held because
  // those calls append under it.
  std::vector<std::string> Evals() {
    std::lock_guard lock(distro.mu_);
    std::vector<std::string> out;
    for (const auto& r : distro.runs) {
      std::string line = r.cwd;
      for (const auto& a : r.args)
        line += " " + a;
      out.push_back(line);
    }
    return out;
  }

  testing::FakeDistro distro;
  testing::ChromiumApp app;
};

// Starts in English with the dark theme. Each language change later must keep the current section
// and re-render it.
TEST_F(PageTest, EverySectionInBothThemesAndFourLanguages) {
  app.Start(distro, "en", "dark");
  app.Wait("document.getElementById('status-text').textContent == 'running'");
  app.Wait("document.querySelectorAll('.card').length == 3");
  // The section button shows the section name with its count: three containers in SetUp.
  EXPECT_EQ(app.Text("#section-btn"), "Containers · 3 ▾");
  EXPECT_EQ(app.Text(".card[data-id='a1b2c3d4e5f6'] .pill"), "running");
  EXPECT_EQ(app.Text(".card[data-id='123456789abc'] .title"), "123456789abc") << "no name: the ID";
  EXPECT_NE(app.Text(".card[data-id='123456789abc']").find("not published"), std::string::npos);
  // Only the running container offers Stop.
  EXPECT_EQ(app.Eval("document.querySelectorAll('.card [data-act=stop]').length"), 1);
  // "A" is the signed-out account button; the account test expects it again after logout.
  EXPECT_EQ(app.Text("#account-btn"), "A");
  // 25% comes from FakeMachine's default readings: each one advances 400 units, 300 of them idle,
  // so (400 − 300) / 400 = 25%. The footer appears only after a second reading, hence the wait.
  app.Wait("document.getElementById('footer').textContent.includes('CPU: 25%')");
  // The default memory is 8 << 30 and 2 << 30, and the footer shows the first minus the second: 8
  // − 2 = 6.0 of 8.0 GB.
  EXPECT_NE(app.Text("#footer").find("Memory: 6.0 / 8.0 GB"), std::string::npos);
  // A hostile name is text, never markup.
  EXPECT_EQ(app.Text(".card[data-id='0f0f0f0f0f0f'] .title"), kHostile);
  // No img element and no run onerror handler means the name went in as text only.
  EXPECT_EQ(app.Eval("document.querySelectorAll('#list img').length"), 0);
  EXPECT_EQ(app.Eval("window.pwned === undefined"), true);
  app.Shot("containers-dark-en");

  // Filters and search.
  app.Click("[data-act=filter][data-arg=running]");
  // The running filter keeps only the first card; stopped keeps the other two.
  EXPECT_EQ(app.Eval("document.querySelectorAll('.card').length"), 1);
  app.Click("[data-act=filter][data-arg=stopped]");
  EXPECT_EQ(app.Eval("document.querySelectorAll('.card').length"), 2);
  app.Click("[data-act=filter][data-arg=all]");
  // The search box gets the input event directly, as typing would. "  BUSYBOX " must still match
  // the two busybox containers, so the query is expected to be trimmed and matched without case.
  app.Eval(
      "(() => { const s = document.getElementById('search'); s.value = '  BUSYBOX ';"
      " s.dispatchEvent(new Event('input')); })()");
  EXPECT_EQ(app.Eval("document.querySelectorAll('.card').length"), 2);
  app.Eval(
      "(() => { const s = document.getElementById('search'); s.value = 'nothing-like-it';"
      " s.dispatchEvent(new Event('input')); })()");
  // When the search hides every card, the list shows the empty-section text in place of cards.
  EXPECT_EQ(app.Text("#list"),
            "No containers. Create uses a folder with a VeskFile and starts it.");
  // Clears the search, so later sections and the container section are not filtered.
  app.Eval(
      "(() => { const s = document.getElementById('search'); s.value = '';"
      " s.dispatchEvent(new Event('input')); })()");

  Section("images");
  EXPECT_EQ(app.Text("#section-btn"), "Images · 2 ▾");
  // Each image row is name, size and a Delete button. The sizes follow the 1024-based values set
  // in SetUp, and the quoted name shows as written.
  EXPECT_EQ(app.Eval("[...document.querySelectorAll('#list td')].map(t => t.textContent)"),
            json({"busybox", "3 МБ", "Delete", "it's\"img", "1.5 ГБ", "Delete"}));
  Section("volumes");
  // The unnamed volume gets no delete button, so one button for two volumes.
  EXPECT_EQ(app.Eval("document.querySelectorAll('#list [data-act=delVolume]').length"), 1)
      << "only named volumes can be deleted";
  Section("networks");
  // Cells are name, subnet, gateway, attached count, and an empty fifth cell for this network.
  EXPECT_EQ(app.Eval("[...document.querySelectorAll('#list td')].map(t => t.textContent)"),
            json({"vesk0", "10.20.1.0/24", "10.20.1.1", "2", ""}));

  // Light theme and the other languages: the window follows the snapshot.
  app.Click("#settings-btn");
  app.Click("[data-act=theme][data-arg=light]");
  app.Wait("document.documentElement.dataset.theme == 'light'");
  // Choosing light must also reach the window frame: the last window call is SetDarkTitle(false).
  EXPECT_EQ(app.platform.window.calls.back(), "light");
  // The section stays on networks, so after each language change the button shows that language's
  // name for it with the count 1.
  for (const auto& [lang, up, section] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"ru", "работает", "Сети"}, {"de", "läuft", "Netzwerke"}, {"uk", "працює", "Мережі"}}) {
    app.Click("[data-act=lang][data-arg=" + lang + "]");
    app.Wait("document.documentElement.lang == '" + lang + "'");
    EXPECT_EQ(app.Text("#status-text"), up);
    EXPECT_EQ(app.Text("#section-btn"), section + " · 1 ▾");
  }
  app.Shot("settings-light-uk");
  app.Click("[data-act=closePanel]");
  Section("images");
  app.Shot("images-light-uk");
  // The page must have recorded no errors during the whole run.
  EXPECT_EQ(app.view().Errors(), std::vector<std::string>{});
  // Stop gives the app's exit code. Both settings loaded afterwards must hold the last choices
  // made in the page.
  EXPECT_EQ(app.Stop(), 0);
  EXPECT_EQ(desktop::LoadSettings(app.fake.host).Lang, "uk");
  EXPECT_EQ(desktop::LoadSettings(app.fake.host).Theme, "light");
}

// Sorting both sides makes the comparison ignore key order. Every table must match kKeys exactly,
// with nothing missing and nothing extra.
TEST_F(PageTest, TextTablesHaveEveryKeyAndFallBack) {
  app.Start(distro, "de");
  std::vector<std::string> want = kKeys;
  std::sort(want.begin(), want.end());
  for (const char* lang : {"ru", "en", "de", "uk"}) {
    auto keys = app.Eval(std::string("Object.keys(I18N.") + lang + ").sort()");
    EXPECT_EQ(keys, json(want)) << lang;
  }
  // With the German text for stop deleted, T falls back to the Russian table's text.
  EXPECT_EQ(app.Eval("(() => { delete I18N.de.stop; return T('stop'); })()"), "Остановить");
  // A key found in no table comes back unchanged; the account test relies on this for unknown
  // service codes.
  EXPECT_EQ(app.Eval("T('no_such_code')"), "no_such_code");
  // The English texts the product names.
  EXPECT_EQ(app.Eval("[I18N.en.starting, I18N.en.up, I18N.en.down]"),
            json({"starting", "running", "stopped"}));
  EXPECT_EQ(app.Eval("I18N.en.unavailable"),
            "The account server is not answering. The window and the containers do not depend "
            "on it.");
}

// All work goes through one reply function keyed on the first argument. up blocks while hold is
// set, logs returns text with markup characters, and image delete fails with output.
TEST_F(PageTest, DeletesConfirmAndResultsShowInSheets) {
  app.machine.folder = "C:\\proj";
  // Kept true until the test has seen the starting sheet, so the sheet cannot close before it is
  // checked.
  std::atomic<bool> hold = true;
  distro.reply = [&](const testing::FakeDistro::Ran& r) -> desktop::WSLRun {
    if (r.args[0] == "up") {
      while (hold)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return {"", {}};
    }
    if (r.args[0] == "logs") return {"line <one>\nline 'two'\n", {}};
    if (r.args[0] == "image") return {"image is used by \"web\"\n", Fail(Error("exit status 1"))};
    return {"", {}};
  };
  app.Start(distro);
  Section("images");
  app.Click("[data-act=delImage][data-arg=busybox]");
  // The first click only relabels the clicked button. The other image's button, selected by its
  // quoted name, keeps Delete.
  EXPECT_EQ(app.Text("[data-act=delImage][data-arg=busybox]"), "Delete?");
  EXPECT_EQ(app.Text(R"([data-act=delImage][data-arg="it's\"img"])"), "Delete");
  // No run has reached the distribution yet; only the second click deletes.
  EXPECT_TRUE(Evals().empty()) << "the first click only asks";
  app.Click("[data-act=delImage][data-arg=busybox]");
  // The failed delete opens a sheet with the output as its body, without the trailing newline.
  app.Wait("!document.getElementById('sheet').classList.contains('hidden')");
  EXPECT_EQ(app.Text("#sheet-title"), "It did not work");
  EXPECT_EQ(app.Text("#sheet-body"), "image is used by \"web\"");
  app.Click("#sheet-close");
  Section("volumes");
  app.Click("[data-act=delVolume][data-arg=data]");
  app.Click("[data-act=delVolume][data-arg=data]");
  // A successful delete puts the label back to Delete and opens no sheet.
  app.Wait("document.querySelector('[data-act=delVolume]').textContent == 'Delete'");
  EXPECT_TRUE(app.Eval("document.getElementById('sheet').classList.contains('hidden')"));

  Section("containers");
  app.Click(".card[data-id='a1b2c3d4e5f6'] [data-act=logs]");
  app.Wait("document.getElementById('sheet-title').textContent == 'Container log'");
  // The log keeps its markup characters and quotes as text and loses only the final newline.
  EXPECT_EQ(app.Text("#sheet-body"), "line <one>\nline 'two'");
  app.Shot("logs-sheet");
  app.Click("#sheet-close");

  // Create asks the machine for a folder (set to C:\proj above), then runs up there. The held
  // reply keeps the starting sheet open.
  app.Click("#create");
  app.Wait("document.getElementById('sheet-title').textContent == 'Starting a container'");
  EXPECT_EQ(app.Text("#sheet-body"),
            "Starting the container. The image is downloaded if it is not here yet.");
  // Releasing up lets its reply finish, and the sheet closes on success.
  hold = false;
  app.Wait("document.getElementById('sheet').classList.contains('hidden')");
  // The folder dialog was opened once, with this title.
  EXPECT_EQ(app.machine.titles, std::vector<std::string>{"Папка с VeskFile"});
  // Order follows the clicks. Only up runs in the chosen folder; the others have an empty folder
  // and so a leading space.
  EXPECT_EQ(Evals(),
            (std::vector<std::string>{" image delete -name busybox", " volume delete -name data",
                                      " logs -hash a1b2c3d4e5f6", "C:\\proj up"}));
  EXPECT_EQ(app.view().Errors(), std::vector<std::string>{});
}

// A running container's card offers each published TCP port in the browser; what opens it is
// the shell's open of http://localhost:PORT/, and a failure shows in a sheet.
TEST_F(PageTest, CardOpensPublishedPortsInTheBrowser) {
  distro.inventory.Containers[0].Ports = {"8080:80", "127.0.0.1:3000:3000", "5353:53/udp",
                                          "192.168.1.5:9000:90"};
  distro.inventory.Containers[1].Ports = {"8090:80"};  // stopped: nothing to open
  app.Start(distro, "de");
  // In German the button reads "Öffnen" followed by localhost:PORT.
  app.Wait("document.querySelectorAll('.card [data-act=open]').length == 2");
  EXPECT_EQ(app.Text(".card[data-id='a1b2c3d4e5f6'] [data-act=open][data-arg='8080']"),
            "Öffnen localhost:8080");
  EXPECT_NE(app.Text(".card[data-id='a1b2c3d4e5f6']").find("192.168.1.5:9000:90"),
            std::string::npos)
      << "the card shows the address of a port published on one address";
  app.Click(".card[data-id='a1b2c3d4e5f6'] [data-act=open][data-arg='3000']");
  // Polls for up to 200 × 10 ms, since the click does not wait for the machine call.
  for (int i = 0; i < 200 && app.machine.Opened().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(app.machine.Opened(), std::vector<std::string>{"http://localhost:3000/"});
  // OpenURL now fails with this text, and the sheet must show it unchanged.
  app.machine.openFailure = "kein Browser";
  app.Click(".card[data-id='a1b2c3d4e5f6'] [data-act=open][data-arg='8080']");
  app.Wait("!document.getElementById('sheet').classList.contains('hidden')");
  EXPECT_EQ(app.Text("#sheet-body"), "kein Browser");
  EXPECT_EQ(app.view().Errors(), std::vector<std::string>{});
}

// Ended containers show under "Stopped" (and "All") with how they ended and a Restart that runs
// `vesk restart`; a running card shows its health beside its state. In every language the page
// carries.
TEST_F(PageTest, EndedCardsSayHowTheyEndedAndOfferRestart) {
  // The running card must show this health. The ended cards' "healthy" must not appear.
  distro.inventory.Containers[0].Health = "unhealthy";
  const auto ended = [](std::string id, std::string name, std::string how) {
    desktop::ContainerInfo c;
    c.ID = std::move(id);
    c.Name = std::move(name);
    c.Image = "busybox";
    c.Ended = true;
    c.How = std::move(how);
    c.Health = "healthy";  // left from before the end: not shown
    return c;
  };
  // Each How gives a different state text: an exit code becomes "exited (3)", a signal keeps its
  // text, "process died immediately" becomes "did not start" with the reason, "stopped (…)"
  // becomes "stopped", and an empty How becomes "ended".
  distro.inventory.Containers.push_back(ended("e1", "job", "exit status 3"));
  distro.inventory.Containers.push_back(ended("e2", "crash", "signal: killed"));
  distro.inventory.Containers.push_back(
      ended("e3", "typo", "process died immediately: exit status 127"));
  distro.inventory.Containers.push_back(ended("e4", "web", "stopped (exit status 143)"));
  distro.inventory.Containers.push_back(ended("e5", "old", ""));
  app.Start(distro, "en");
  // Three cards from SetUp plus five ended ones.
  app.Wait("document.querySelectorAll('.card').length == 8");
  const auto state = [&](const std::string& id) {
    return app.Text(".card[data-id='" + id + "'] [data-state]");
  };
  EXPECT_EQ(state("e1"), "exited (3)");
  EXPECT_EQ(state("e2"), "ended by signal: killed");
  EXPECT_EQ(state("e3"), "did not start");
  EXPECT_NE(
      app.Text(".card[data-id='e3']").find("Reason: process died immediately: exit status 127"),
      std::string::npos);
  EXPECT_EQ(state("e4"), "stopped");
  EXPECT_EQ(state("e5"), "ended");
  EXPECT_EQ(app.Text(".card[data-id='a1b2c3d4e5f6'] [data-health]"), "unhealthy");
  EXPECT_EQ(app.Eval("document.querySelectorAll('.card.ended [data-health]').length"), 0);
  // Ended cards offer Restart and their logs, never Stop or a port to open.
  EXPECT_EQ(app.Eval("document.querySelectorAll('.card.ended [data-act=restart]').length"), 5);
  EXPECT_EQ(app.Eval("document.querySelectorAll('.card.ended [data-act=stop]').length"), 0);
  EXPECT_EQ(app.Eval("document.querySelectorAll('.card.ended [data-act=logs]').length"), 5);
  // Ended cards are hidden by the running filter and all five show under stopped.
  app.Click("[data-act=filter][data-arg=running]");
  EXPECT_EQ(app.Eval("document.querySelectorAll('.card.ended').length"), 0);
  app.Click("[data-act=filter][data-arg=stopped]");
  EXPECT_EQ(app.Eval("document.querySelectorAll('.card.ended').length"), 5);
  app.Shot("containers-ended-en");
  app.Click(".card[data-id='e1'] [data-act=restart]");
  // Polls up to 2 seconds for the restart run. It has no working folder, hence the leading space.
  for (int i = 0; i < 200 && Evals().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Evals(), std::vector<std::string>{" restart -hash e1"});

  // Back to all before switching languages, so card e1 and the running card are both on the page.
  app.Click("[data-act=filter][data-arg=all]");
  app.Click("#settings-btn");
  for (const auto& [lang, exited, restart, unhealthy] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"ru", "завершён, код 3", "Перезапустить", "нездоров"},
           {"de", "beendet (3)", "Neu starten", "ungesund"},
           {"uk", "завершено, код 3", "Перезапустити", "несправний"}}) {
    app.Click("[data-act=lang][data-arg=" + lang + "]");
    app.Wait("document.documentElement.lang == '" + lang + "'");
    EXPECT_EQ(state("e1"), exited) << lang;
    EXPECT_EQ(app.Text(".card[data-id='e1'] [data-act=restart]"), restart) << lang;
    EXPECT_EQ(app.Text(".card[data-id='a1b2c3d4e5f6'] [data-health]"), unhealthy) << lang;
  }
  EXPECT_EQ(app.view().Errors(), std::vector<std::string>{});
}

// Login always answers 401 wrong_password, and register answers 409 with a code the text tables do
// not have.
TEST_F(PageTest, AccountPanelShowsTheServiceCodes) {
  app.account.replies["POST /api/login"] = {401, R"({"error":"wrong_password"})"};
  app.account.replies["POST /api/register"] = {409, R"({"error":"some_new_code"})"};
  app.Start(distro);
  app.Click("#account-btn");
  app.Wait("!document.getElementById('panel-account').classList.contains('hidden')");
  EXPECT_NE(app.Text("#acc-out").find("Signing in is optional"), std::string::npos);
  // Sets both fields by script. json(...).dump() makes each value a quoted JavaScript string
  // literal.
  auto type = [&](const std::string& mail, const std::string& pass) {
    app.Eval("document.getElementById('acc-mail').value = " + json(mail).dump() +
             "; document.getElementById('acc-pass').value = " + json(pass).dump());
  };
  // "short" gets the length message even though the only login reply is wrong_password, so that
  // message does not come from the service. The unknown register code shows as the code itself,
  // because T returns unknown keys unchanged.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"#login", "short", "Password must be at least 8 characters."},
      {"#login", "password1", "Email or password does not match."},
      {"#register", "password1", "some_new_code"},
  };
  for (const auto& [button, pass, error] : cases) {
    type("me@x.io", pass);
    // Clears the error first, so the wait below sees this click's answer and not the one before.
    app.Eval("document.getElementById('acc-error').textContent = ''");
    app.Click(button);
    app.Wait("document.getElementById('acc-error').textContent != ''");
    EXPECT_EQ(app.Text("#acc-error"), error) << button << " " << pass;
  }
  // With no replies FakeAccount fails every request with "connection refused", which the panel
  // shows as the unavailable text.
  app.account.replies.clear();  // the service is gone
  app.Eval("document.getElementById('acc-error').textContent = ''");
  app.Click("#login");
  app.Wait("document.getElementById('acc-error').textContent != ''");
  EXPECT_EQ(app.Text("#acc-error"),
            "The account server is not answering. The window and the containers do not depend "
            "on it.");
  app.Shot("account-error");

  // A good login closes the panel and puts the upper-cased first letter of the email on the
  // button. Logout then clears the saved token.
  app.account.replies["POST /api/login"] = {200, R"({"email":"zoe@x.io","token":"tok-7"})"};
  app.account.replies["POST /api/logout"] = {200, "{}"};
  app.Click("#login");
  app.Wait("document.getElementById('account-btn').textContent == 'Z'");
  EXPECT_TRUE(app.Eval("document.getElementById('panel-account').classList.contains('hidden')"));
  app.Click("#account-btn");
  EXPECT_EQ(app.Text("#acc-email"), "zoe@x.io");
  app.Click("#logout");
  app.Wait("document.getElementById('account-btn').textContent == 'A'");
  EXPECT_EQ(desktop::LoadSettings(app.fake.host).Token, "");
}

// Every run is held until released. Only the Veskd run (folder "veskd") answers with a failing
// status and a report holding markup characters and quotes.
TEST_F(PageTest, CheckButtonShowsTheReportInEveryLanguage) {
  std::atomic<bool> hold = true;
  distro.reply = [&](const testing::FakeDistro::Ran& r) -> desktop::WSLRun {
    while (hold)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (r.cwd != "veskd") return {"", {}};
    return {"OK    ip_forward <on>\nFAIL  registry 'down'  fix: set VESK_REGISTRY\n",
            Fail(Error("exit status 1"))};
  };
  app.Start(distro, "de");
  app.Click("#settings-btn");
  app.Wait("!document.getElementById('panel-settings').classList.contains('hidden')");
  struct Lang {
    const char* code;
    const char* button;
    const char* title;
  };
  // Goes through all four languages and ends on German, so the sheet is expected in German.
  for (const Lang& l :
       {Lang{"ru", "Проверить", "Проверка Vesk"}, Lang{"en", "Check", "Vesk check"},
        Lang{"uk", "Перевірити", "Перевірка Vesk"}, Lang{"de", "Prüfen", "Vesk-Prüfung"}}) {
    app.Click(std::string("#langs [data-arg=") + l.code + "]");
    app.Wait(std::string("document.getElementById('check').textContent == '") + l.button + "'");
  }
  // The check closes the settings panel and shows the waiting text while the run is held.
  app.Click("#check");
  app.Wait("document.getElementById('sheet-title').textContent == 'Vesk-Prüfung'");
  EXPECT_EQ(app.Text("#sheet-body"), "Wird geprüft…");
  EXPECT_TRUE(app.Eval("document.getElementById('panel-settings').classList.contains('hidden')"));
  hold = false;
  // The report shows even though the run failed, as text and without its final newline.
  app.Wait("document.getElementById('sheet-body').textContent.startsWith('OK')");
  EXPECT_EQ(app.Text("#sheet-body"),
            "OK    ip_forward <on>\nFAIL  registry 'down'  fix: set VESK_REGISTRY");
  app.Shot("check-sheet");
  EXPECT_EQ(app.view().Errors(), std::vector<std::string>{});
}

// Starts in Russian and toggles the tray checkbox off and on. Each change reaches the window.
TEST_F(PageTest, SettingsPanelTrayUninstallAndQuit) {
  app.Start(distro, "ru");
  app.Click("#settings-btn");
  app.Wait("document.getElementById('tray').checked");
  app.Click("#tray");
  app.Wait("!document.getElementById('tray').checked");
  app.Click("#tray");
  app.Wait("document.getElementById('tray').checked");
  // No uninstaller sits beside the program, so removing only shows that in a sheet.
  app.Click("#remove");
  app.Wait("document.getElementById('sheet-body').textContent != ''");
  EXPECT_EQ(app.Text("#sheet-body"), "Рядом с программой нет VeskUninstall.exe.");
  app.Click("#sheet-close");
  // Clicked after this evaluation has answered: the click ends the browser.
  app.Eval("setTimeout(() => document.getElementById('quit').click(), 0), true");
  // Quitting ends the app's main thread, and its exit code must be 0.
  app.main.join();
  EXPECT_EQ(app.code, 0);
  // The first four calls come from the start and the two toggles. The last three are expected from
  // quitting.
  EXPECT_EQ(app.platform.window.calls,
            (std::vector<std::string>{"dark", "addTray", "removeTray", "addTray", "removeTray",
                                      "close", "removeTray"}));
  // Quitting stopped the daemon exactly once.
  EXPECT_EQ(distro.stops, 1);
}

}  // namespace
}  // namespace vesk::app
