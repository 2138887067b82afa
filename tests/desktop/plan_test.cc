/*
 * Checks the install plan: decide turns a Probe of the machine and a language into blocker and
 * note texts, a Kind, and whether to download and need admin rights; Decide and DecideFor fall
 * back to Russian. Each Texts table holds one message in ru, en, de, uk order, a Line pairs a
 * table with what fills its "%s" per language, and a Scenario bundles a probe with the lines and
 * flags it must produce. Every scenario is checked in all four languages, then Text()'s bullet
 * layout and the JSON check reply.
 */
#include "desktop/plan.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

namespace vesk::desktop {
namespace {

// The plan's texts by label, byte for byte: ru, en, de, uk.
using Texts = std::array<std::string_view, 4>;
const Texts kVirt = {
    "Виртуализация выключена. WSL2 не запустится, пока её не включат в BIOS или UEFI.",
    "Virtualization is off. WSL2 will not start until it is enabled in BIOS or UEFI.",
    "Virtualisierung ist aus. WSL2 startet nicht, bis sie im BIOS oder UEFI eingeschaltet wird.",
    "Віртуалізацію вимкнено. WSL2 не запуститься, доки її не ввімкнуть у BIOS або UEFI."};
const Texts kRestart = {
    "Windows просит перезагрузку, чтобы закончить установку подсистемы Linux. После неё снова "
    "откройте установщик: уже скачанное останется на диске.",
    "Windows needs a restart to finish enabling the Linux subsystem. Downloaded files stay on "
    "disk.",
    "Windows braucht einen Neustart, um das Linux-Subsystem fertig einzuschalten. Bereits geladene "
    "Dateien bleiben auf der Platte.",
    "Windows просить перезавантаження, щоб докінчити вмикання підсистеми Linux. Уже завантажені "
    "файли лишаються на диску."};
const Texts kFreeEnough = {"На диске свободно %s.", "Free space: %s.",
                           "Frei auf dem Datenträger: %s.", "На диску вільно %s."};
const Texts kFreeLittle = {"На выбранном диске свободно %s. Нужен хотя бы 1 ГБ.",
                           "The selected disk has %s free. At least 1 GB is required.",
                           "Auf dem gewählten Datenträger sind %s frei. Mindestens 1 GB ist nötig.",
                           "На вибраному диску вільно %s. Потрібен щонайменше 1 ГБ."};
const Texts kFreeUnknown = {
    "Свободное место проверить не удалось. Для образов нужен примерно 1 ГБ.",
    "Free space could not be checked. Images need about 1 GB.",
    "Der freie Speicher konnte nicht geprüft werden. Abbilder brauchen etwa 1 GB.",
    "Вільне місце перевірити не вдалося. Для образів потрібен приблизно 1 ГБ."};
const Texts kSubReady = {
    "Подсистема Linux уже включена. Права администратора для неё не нужны.",
    "The Linux subsystem is already on. Administrator rights are not needed for it.",
    "Das Linux-Subsystem ist schon eingeschaltet. Administratorrechte sind dafür nicht nötig.",
    "Підсистему Linux уже ввімкнено. Права адміністратора для неї не потрібні."};
const Texts kSubNotReady = {
    "Подсистема Windows для Linux не готова. На установке Windows спросит права администратора и "
    "включит её. Ядро скачивает сама Windows. Это не образ Ubuntu.",
    "The Windows Linux subsystem is not ready. Windows will ask for administrator rights and "
    "enable it. Windows downloads the kernel. This is not an Ubuntu image.",
    "Das Windows-Subsystem für Linux ist nicht bereit. Windows fragt nach Administratorrechten und "
    "schaltet es ein. Den Kernel lädt Windows selbst. Das ist kein Ubuntu-Abbild.",
    "Підсистема Windows для Linux не готова. Під час встановлення Windows запитає права "
    "адміністратора і ввімкне її. Ядро завантажує сама Windows. Це не образ Ubuntu."};
const Texts kOthers = {
    "Уже установлен Linux: %s. Его не изменяем. Рядом можно поставить отдельный дистрибутив Vesk.",
    "Linux already installed: %s. It is left alone. Vesk can be installed beside it.",
    "Linux ist schon installiert: %s. Es bleibt unverändert. Vesk kann daneben als eigene "
    "Distribution stehen.",
    "Уже встановлено Linux: %s. Його не змінюємо. Поруч можна поставити окремий дистрибутив Vesk."};
const Texts kNoOthers = {"Других дистрибутивов Linux нет.", "No other Linux distributions.",
                         "Es gibt keine anderen Linux-Distributionen.",
                         "Інших дистрибутивів Linux немає."};
const Texts kWSL1 = {
    "Дистрибутив Vesk найден, но он работает как WSL1. Переключу его на WSL2 и заново систему не "
    "скачаю.",
    "The Vesk distribution is WSL1. It will be switched to WSL2. The system image will not be "
    "downloaded again.",
    "Die Distribution Vesk ist WSL1. Sie wird auf WSL2 umgestellt. Das Systemabbild wird nicht "
    "erneut geladen.",
    "Дистрибутив Vesk знайдено, але він працює як WSL1. Перемкну його на WSL2 і систему наново не "
    "завантажу."};
const Texts kReady = {
    "Дистрибутив Vesk уже на месте, нужные команды внутри него есть. Образ Linux заново не качаю. "
    "Обновлю только программы Vesk и ярлык.",
    "The Vesk distribution is in place and the required commands are there. The Linux image will "
    "not be downloaded again. Only the Vesk programs and the shortcut will be updated.",
    "Die Distribution Vesk ist an Ort und Stelle, die nötigen Befehle sind darin. Das Linux-Abbild "
    "wird nicht erneut geladen. Aktualisiert werden nur die Vesk-Programme und die Verknüpfung.",
    "Дистрибутив Vesk уже на місці, потрібні команди в ньому є. Образ Linux наново не завантажую. "
    "Оновлю лише програми Vesk і ярлик."};
const Texts kWhatPrograms = {"программы vesk и veskd", "the vesk and veskd programs",
                             "die Programme vesk und veskd", "програми vesk і veskd"};
const Texts kWhatCommands = {"команды ", "commands ", "Befehle ", "команди "};
const Texts kMissing = {
    "Дистрибутив Vesk уже есть. Не хватает: %s. Образ Linux заново не качаю.",
    "The Vesk distribution is already there. Missing: %s. The Linux image will not be downloaded "
    "again.",
    "Die Distribution Vesk ist schon da. Es fehlt: %s. Das Linux-Abbild wird nicht erneut geladen.",
    "Дистрибутив Vesk уже є. Не вистачає: %s. Образ Linux наново не завантажую."};
const Texts kForeign = {
    "Дистрибутив с именем Vesk уже есть, но это не установка Vesk. Установщик его не удалит и не "
    "перезапишет.",
    "A distribution named Vesk already exists, and it is not a Vesk install. The installer will "
    "not delete or replace it.",
    "Eine Distribution namens Vesk existiert schon und ist keine Vesk-Installation. Der Installer "
    "löscht und überschreibt sie nicht.",
    "Дистрибутив з іменем Vesk уже є, але це не встановлення Vesk. Встановлювач його не видалить і "
    "не перезапише."};
const Texts kNoDistro = {
    "Дистрибутива Vesk нет. Скачается Alpine Linux, около 4 МБ, и несколько пакетов: iptables, ip, "
    "nsenter, ping. Это набор программ, не ядро.",
    "The Vesk distribution is absent. Alpine Linux, about 4 MB, will be downloaded, plus iptables, "
    "ip, nsenter and ping. Those are programs, not a kernel.",
    "Die Distribution Vesk fehlt. Alpine Linux, etwa 4 MB, wird geladen, dazu iptables, ip, "
    "nsenter und ping. Das sind Programme, kein Kernel.",
    "Дистрибутива Vesk немає. Завантажиться Alpine Linux, близько 4 МБ, і кілька пакунків: "
    "iptables, ip, nsenter, ping. Це набір програм, не ядро."};
const Texts kForeignCmd = {
    "В PATH уже есть другая команда vesk: %s. Каталог этой установки будет поставлен в начало "
    "PATH.",
    "Another vesk command is already on PATH: %s. This install's directory will be placed first.",
    "Ein anderer vesk-Befehl ist schon im PATH: %s. Das Verzeichnis dieser Installation kommt an "
    "den Anfang des PATH.",
    "У PATH уже є інша команда vesk: %s. Каталог цього встановлення буде поставлено на початок "
    "PATH."};

constexpr std::array<std::string_view, 4> kLangs = {"ru", "en", "de", "uk"};

// One expected line: a text and what fills its "%s" in language number i.
struct Line {
  const Texts* texts;
  // The default fills "%s" with nothing, so lines without one need only their table, as in
  // {&kVirt}.
  std::function<std::string(std::size_t)> value = [](std::size_t) { return std::string(); };

  // Only the first "%s" is replaced; a text without one comes back unchanged.
  std::string In(std::size_t i) const {
    std::string t((*texts)[i]);
    if (const auto at = t.find("%s"); at != std::string::npos) t.replace(at, 2, value(i));
    return t;
  }
};

// One value for every language, for names and paths.
Line Fixed(const Texts& t, std::string v) {
  return {&t, [v](std::size_t) { return v; }};
}

// A value per language, for sizes whose unit is translated ("МБ" against "MB").
Line Sized(const Texts& t, Texts byLang) {
  return {&t, [byLang](std::size_t i) { return std::string(byLang[i]); }};
}

struct Scenario {
  std::string_view name;
  Probe probe;
  std::vector<Line> blockers, notes;
  Kind kind;
  bool download, admin;
};

// The baseline is a ready subsystem with a known 50 GiB free (50 << 30 bytes, shown as "50.0 GB");
// change then edits only what a scenario differs in.
Probe Machine(std::function<void(Probe&)> change) {
  Probe p;
  p.WSLExe = true;
  p.WSLReady = true;
  p.FreeKnown = true;
  p.FreeBytes = 50ull << 30;
  change(p);
  return p;
}

const Texts k50GB = {"50.0 ГБ", "50.0 GB", "50.0 GB", "50.0 ГБ"};

// Notes come in a fixed order: free space, subsystem, other distributions, the Vesk distribution,
// a foreign vesk command. Each scenario's expected Kind, Download and NeedAdmin follow its lines.
std::vector<Scenario> Scenarios() {
  return {
      {"no wsl.exe, 50 GB",
       Machine([](Probe& p) { p.WSLExe = p.WSLReady = false; }),
       {},
       {Sized(kFreeEnough, k50GB), {&kSubNotReady}, {&kNoDistro}},
       KindInstall,
       true,
       true},
      {"no wsl.exe, 900 MB",
       Machine([](Probe& p) {
         p.WSLExe = p.WSLReady = false;
         p.FreeBytes = 900ull << 20;
       }),
       {Sized(kFreeLittle, {"900 МБ", "900 MB", "900 MB", "900 МБ"})},
       {{&kSubNotReady}, {&kNoDistro}},
       KindBlock,
       false,
       false},
      {"virtualization off and restart pending, space unknown",
       Machine([](Probe& p) {
         p.WSLReady = false;
         p.VirtualizationDisabled = p.NeedsReboot = true;
         p.FreeKnown = false;
         p.FreeBytes = 0;
       }),
       {{&kVirt}, {&kRestart}},
       {{&kFreeUnknown}, {&kSubNotReady}, {&kNoDistro}},
       KindBlock,
       false,
       false},
      {"VESK without the daemon and two commands",
       Machine([](Probe& p) {
         p.Distros = {{"VESK", 2, "Stopped"}};
         p.Marker = p.HasCLI = true;
         p.MissingCmds = {"ping", "umount"};
       }),
       {},
       {Sized(kFreeEnough, k50GB),
        {&kSubReady},
        {&kNoOthers},
        {&kMissing,
         [](std::size_t i) {
           return std::string(kWhatPrograms[i]) + "; " + std::string(kWhatCommands[i]) +
                  "ping, umount";
         }}},
       KindRepair,
       false,
       false},
      {"only commands missing",
       Machine([](Probe& p) {
         p.Distros = {{"Vesk", 2, "Running"}};
         p.Marker = p.HasCLI = p.HasDaemon = true;
         p.MissingCmds = {"iptables"};
       }),
       {},
       {Sized(kFreeEnough, k50GB),
        {&kSubReady},
        {&kNoOthers},
        {&kMissing, [](std::size_t i) { return std::string(kWhatCommands[i]) + "iptables"; }}},
       KindRepair,
       false,
       false},
      {"foreign Vesk beside Ubuntu",
       Machine([](Probe& p) {
         p.Distros = {{"Ubuntu", 2, "Running"}, {"Vesk", 2, "Stopped"}};
       }),
       {{&kForeign}},
       {Sized(kFreeEnough, k50GB), {&kSubReady}, Fixed(kOthers, "Ubuntu")},
       KindBlock,
       false,
       false},
      {"WSL1 Vesk with everything, others listed, subsystem off",
       Machine([](Probe& p) {
         p.WSLReady = false;
         p.Distros = {
             {"Debian", 1, "Stopped"}, {"vesk", 1, "Stopped"}, {"Ubuntu 22.04 LTS", 2, "Running"}};
         p.Marker = p.HasCLI = p.HasDaemon = true;
       }),
       {},
       {Sized(kFreeEnough, k50GB),
        {&kSubNotReady},
        Fixed(kOthers, "Debian, Ubuntu 22.04 LTS"),
        {&kWSL1}},
       KindRepair,
       false,
       true},
      {"ready, the last Vesk counts, another vesk.exe",
       Machine([](Probe& p) {
         p.Distros = {{"Vesk", 1, "Stopped"}, {"vesk", 2, "Running"}};
         p.Marker = p.HasCLI = p.HasDaemon = true;
         p.ForeignVesk = "C:\\tools\\vesk.exe";
       }),
       {},
       {Sized(kFreeEnough, k50GB),
        {&kSubReady},
        {&kNoOthers},
        {&kReady},
        Fixed(kForeignCmd, "C:\\tools\\vesk.exe")},
       KindReady,
       false,
       false},
  };
}

// Expected lines are built from the same language index as kLangs, so every text must match byte
// for byte.
TEST(Plan, ScenariosInEveryLanguage) {
  for (const Scenario& s : Scenarios()) {
    for (std::size_t i = 0; i < kLangs.size(); ++i) {
      const Plan plan = decide(s.probe, kLangs[i]);
      std::vector<std::string> blockers, notes;
      for (const Line& l : s.blockers)
        blockers.push_back(l.In(i));
      for (const Line& l : s.notes)
        notes.push_back(l.In(i));
      EXPECT_EQ(plan.Blockers, blockers) << s.name << " / " << kLangs[i];
      EXPECT_EQ(plan.Notes, notes) << s.name << " / " << kLangs[i];
      EXPECT_EQ(plan.Kind, s.kind) << s.name;
      EXPECT_EQ(plan.Download, s.download) << s.name;
      EXPECT_EQ(plan.NeedAdmin, s.admin) << s.name;
    }
  }
}

// "EN" in capitals and "xx" both give the Russian notes; "de" ends with the German
// absent-distribution note.
TEST(Plan, LanguageFallsBackToRussian) {
  const Probe p = Scenarios()[0].probe;
  EXPECT_EQ(decide(p, "EN").Notes, Decide(p).Notes);
  EXPECT_EQ(DecideFor(p, "xx").Notes, Decide(p).Notes);
  EXPECT_EQ(DecideFor(p, "de").Notes.back(), kNoDistro[2]);
}

// Text() prints blockers, then notes, each as "• " plus the text plus "\r\n\r\n"; scenario 2
// starts with both blockers before its first note, and an empty plan prints nothing.
TEST(Plan, TextListsBlockersFirstWithBullets) {
  const Plan plan = Decide(Scenarios()[2].probe);
  const std::string text = plan.Text();
  EXPECT_TRUE(text.starts_with("• " + std::string(kVirt[0]) + "\r\n\r\n• " +
                               std::string(kRestart[0]) + "\r\n\r\n• " +
                               std::string(kFreeUnknown[0])))
      << text;
  EXPECT_TRUE(text.ends_with(std::string(kNoDistro[0]) + "\r\n\r\n"));
  EXPECT_EQ(Plan{}.Text(), "");

  const Plan en = decide(Scenarios()[3].probe, "en");
  EXPECT_NE(en.Text().find("• The Vesk distribution is already there. Missing: the vesk and veskd "
                           "programs; commands ping, umount. The Linux image will not be "
                           "downloaded again.\r\n\r\n"),
            std::string::npos);
}

TEST(Plan, CheckReplyJSON) {
  const checkJSON blocked = CheckFor(Scenarios()[1].probe, "en");
  EXPECT_TRUE(blocked.Block);
  EXPECT_EQ(blocked.Text, decide(Scenarios()[1].probe, "en").Text());
  EXPECT_FALSE(CheckFor(Scenarios()[0].probe, "ru").Block);

  const checkJSON failed = CheckFor(Result<Probe>(Fail(Error("probe <failed> & \"why\""))), "ru");
  EXPECT_TRUE(failed.Block);
  EXPECT_EQ(EncodeCheck(failed),
            R"({"text":"probe \u003cfailed\u003e \u0026 \"why\"","block":true})");
  EXPECT_EQ(EncodeCheck({"• a\r\n\r\n", false}), R"({"text":"• a\r\n\r\n","block":false})");
}

}  // namespace
}  // namespace vesk::desktop
