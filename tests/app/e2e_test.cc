// VeskApp against a real veskd in the test sandbox: the page starts the daemon, shows a real
// container started with Create, shows its log, stops it, deletes its volume and image, and
// stops the daemon when it quits.
#include <gtest/gtest.h>

#include "chromium_app.h"
#include "linux_distro.h"
#include "support/busybox_root.h"
#include "support/temp_dir.h"

namespace vesk::app {
namespace {

TEST(AppE2ETest, ContainerLifecycleThroughThePage) {
  // The test writes under /var/lib/vesk, so it only runs inside the sandbox harness, which sets
  // VESK_SANDBOXED to 1.
  ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
  const std::string image = "/var/lib/vesk/images/busybox";
  ASSERT_TRUE(vesk::testing::MakeBusyboxRoot(image));
  // The image's init script just execs its arguments, so the START_WITH command replaces it.
  ASSERT_TRUE(files::Write(image + "/container_init.sh", "#!/bin/sh\nexec \"$@\"\n"));
  vesk::testing::TempDir projects;
  const std::string project = projects.path() + "/web";
  ASSERT_TRUE(files::MkdirAll(project));
  ASSERT_TRUE(
      files::Write(project + "/VeskFile",
                   "USE_IMAGE busybox\nNAME web\nVOLUME data:/data\n"
                   // As process 1 the shell ignores SIGTERM unless it traps it: stop at once.
                   "START_WITH [\"sh\", \"-c\", \"trap 'exit 0' TERM; echo hello from web; "
                   "while true; do sleep 1 & wait; done\"]\n"));

  testing::LinuxDistro distro;
  testing::ChromiumApp app;
  app.machine.folder = project;
  // Start returns once the page has its first snapshot; the daemon may still be starting, hence
  // the longer wait for 'running'.
  app.Start(distro);
  app.Wait("document.getElementById('status-text').textContent == 'running'",
           std::chrono::seconds(20));
  EXPECT_EQ(app.Text("#list"),
            "No containers. Create uses a folder with a VeskFile and starts it.");

  app.Click("#create");
  // Create is done only when the sheet has closed and a card titled web shows the run pill; 30
  // seconds leaves time for the container to start.
  app.Wait(
      "document.getElementById('sheet').classList.contains('hidden') && "
      "[...document.querySelectorAll('.card')].some(c => c.querySelector('.title')"
      ".textContent == 'web' && c.querySelector('.pill.run'))",
      std::chrono::seconds(30));
  EXPECT_NE(app.Text(".card").find("10.20.1.2 · vesk0"), std::string::npos) << app.Text(".card");
  app.Shot("e2e-running");

  app.Click(".card [data-act=logs]");
  // The log sheet must show the line echoed by START_WITH; closing it keeps it from covering the
  // card for the next click.
  app.Wait("document.getElementById('sheet-body').textContent.includes('hello from web')");
  app.Click("#sheet-close");

  app.Click(".card [data-act=stop]");
  // The TERM trap lets the shell exit at once, so the run pill goes within 20 seconds.
  app.Wait("!document.querySelector('.card .pill.run')", std::chrono::seconds(20));
  EXPECT_TRUE(app.Eval("document.getElementById('sheet').classList.contains('hidden')"));

  app.Click("#section-btn");
  app.Click("#menu [data-arg=volumes]");
  app.Wait("document.querySelector('[data-act=delVolume][data-arg=data]')");
  app.Click("[data-act=delVolume][data-arg=data]");
  // The same delete button is clicked twice before the test waits for it to disappear.
  app.Click("[data-act=delVolume][data-arg=data]");
  app.Wait("!document.querySelector('[data-act=delVolume][data-arg=data]')");
  // Deleting through the page removes the volume folder from disk.
  EXPECT_FALSE(files::Exists("/var/lib/vesk/volumes/data"));

  app.Click("#section-btn");
  app.Click("#menu [data-arg=images]");
  app.Click("[data-act=delImage][data-arg=busybox]");
  app.Click("[data-act=delImage][data-arg=busybox]");
  app.Wait("document.getElementById('list').textContent.startsWith('No images.')");
  EXPECT_TRUE(app.Eval("document.getElementById('sheet').classList.contains('hidden')"));
  EXPECT_FALSE(files::Exists(image));
  app.Shot("e2e-images-empty");
  // Any JavaScript error the page reported during the run fails the test.
  EXPECT_EQ(app.view().Errors(), std::vector<std::string>{});

  // Stop quits through quitApp() and joins Main; an exit status of 0 is expected.
  EXPECT_EQ(app.Stop(), 0);
  EXPECT_FALSE(distro.DaemonRunning()) << "quitting stops the daemon";
}

}  // namespace
}  // namespace vesk::app
