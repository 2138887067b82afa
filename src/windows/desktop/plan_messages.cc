/*
 * Holds each plan text in Russian, English, German and Ukrainian and fills it for one language.
 * Pick chooses the variant through say, so an unknown code gives Russian, then puts the value in
 * place of the first "%s"; texts without "%s" ignore the value.
 */
#include "desktop/plan_messages.h"

#include "desktop/lang.h"

namespace vesk::desktop::plantext {

// Only the first "%s" is replaced, and the inserted value is not searched again. With the default
// empty value the marker is simply removed.
std::string Pick(const Message& m, std::string_view lang, std::string_view value) {
  std::string text = say(lang, m.ru, m.en, m.de, m.uk);
  if (const auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, value);
  return text;
}

// Blocker when the probe found virtualization off; alone it makes the plan KindBlock.
const Message kVirtualizationOff = {
    "Виртуализация выключена. WSL2 не запустится, пока её не включат в BIOS или UEFI.",
    "Virtualization is off. WSL2 will not start until it is enabled in BIOS or UEFI.",
    "Virtualisierung ist aus. WSL2 startet nicht, bis sie im BIOS oder UEFI eingeschaltet wird.",
    "Віртуалізацію вимкнено. WSL2 не запуститься, доки її не ввімкнуть у BIOS або UEFI.",
};

// Blocker for a pending restart; like every blocker it also clears the download and the elevation
// request.
const Message kRestartPending = {
    "Windows просит перезагрузку, чтобы закончить установку подсистемы Linux. После неё снова "
    "откройте установщик: уже скачанное останется на диске.",
    "Windows needs a restart to finish enabling the Linux subsystem. Downloaded files stay on "
    "disk.",
    "Windows braucht einen Neustart, um das Linux-Subsystem fertig einzuschalten. Bereits geladene "
    "Dateien bleiben auf der Platte.",
    "Windows просить перезавантаження, щоб докінчити вмикання підсистеми Linux. Уже завантажені "
    "файли лишаються на диску.",
};

// Note when free space is at least RequiredFree. "%s" takes formatBytes of the free bytes, for
// example "2.0 GB" in English for 2147483648 bytes.
const Message kFreeEnough = {
    "На диске свободно %s.",
    "Free space: %s.",
    "Frei auf dem Datenträger: %s.",
    "На диску вільно %s.",
};

// Blocker when free space is known and below RequiredFree, for example "512 МБ" in Russian for
// 536870912 bytes.
const Message kFreeTooLittle = {
    "На выбранном диске свободно %s. Нужен хотя бы 1 ГБ.",
    "The selected disk has %s free. At least 1 GB is required.",
    "Auf dem gewählten Datenträger sind %s frei. Mindestens 1 GB ist nötig.",
    "На вибраному диску вільно %s. Потрібен щонайменше 1 ГБ.",
};

// Only a note when the free space could not be measured, so the install can go on.
const Message kFreeUnknown = {
    "Свободное место проверить не удалось. Для образов нужен примерно 1 ГБ.",
    "Free space could not be checked. Images need about 1 GB.",
    "Der freie Speicher konnte nicht geprüft werden. Abbilder brauchen etwa 1 GB.",
    "Вільне місце перевірити не вдалося. Для образів потрібен приблизно 1 ГБ.",
};

// Note when wsl.exe exists and the subsystem answered ready.
const Message kSubsystemReady = {
    "Подсистема Linux уже включена. Права администратора для неё не нужны.",
    "The Linux subsystem is already on. Administrator rights are not needed for it.",
    "Das Linux-Subsystem ist schon eingeschaltet. Administratorrechte sind dafür nicht nötig.",
    "Підсистему Linux уже ввімкнено. Права адміністратора для неї не потрібні.",
};

// Note for every other case; decide also sets NeedAdmin with it, unless a blocker clears it.
const Message kSubsystemNotReady = {
    "Подсистема Windows для Linux не готова. На установке Windows спросит права администратора и "
    "включит её. Ядро скачивает сама Windows. Это не образ Ubuntu.",
    "The Windows Linux subsystem is not ready. Windows will ask for administrator rights and "
    "enable it. Windows downloads the kernel. This is not an Ubuntu image.",
    "Das Windows-Subsystem für Linux ist nicht bereit. Windows fragt nach Administratorrechten und "
    "schaltet es ein. Den Kernel lädt Windows selbst. Das ist kein Ubuntu-Abbild.",
    "Підсистема Windows для Linux не готова. Під час встановлення Windows запитає права "
    "адміністратора і ввімкне її. Ядро завантажує сама Windows. Це не образ Ubuntu.",
};

// "%s" takes every distribution other than "Vesk", joined with ", " in the order wsl.exe listed
// them.
const Message kOtherDistros = {
    "Уже установлен Linux: %s. Его не изменяем. Рядом можно поставить отдельный дистрибутив Vesk.",
    "Linux already installed: %s. It is left alone. Vesk can be installed beside it.",
    "Linux ist schon installiert: %s. Es bleibt unverändert. Vesk kann daneben als eigene "
    "Distribution stehen.",
    "Уже встановлено Linux: %s. Його не змінюємо. Поруч можна поставити окремий дистрибутив Vesk.",
};

// Used only when no other distribution exists and the subsystem is ready.
const Message kNoOtherDistros = {
    "Других дистрибутивов Linux нет.",
    "No other Linux distributions.",
    "Es gibt keine anderen Linux-Distributionen.",
    "Інших дистрибутивів Linux немає.",
};

// Repair note for a "Vesk" distribution of version 1; it takes precedence over the checks for
// missing programs and commands.
const Message kWSL1 = {
    "Дистрибутив Vesk найден, но он работает как WSL1. Переключу его на WSL2 и заново систему не "
    "скачаю.",
    "The Vesk distribution is WSL1. It will be switched to WSL2. The system image will not be "
    "downloaded again.",
    "Die Distribution Vesk ist WSL1. Sie wird auf WSL2 umgestellt. Das Systemabbild wird nicht "
    "erneut geladen.",
    "Дистрибутив Vesk знайдено, але він працює як WSL1. Перемкну його на WSL2 і систему наново не "
    "завантажу.",
};

// Note for KindReady: marked distribution, version 2, both programs present and no command
// missing.
const Message kReadyDistro = {
    "Дистрибутив Vesk уже на месте, нужные команды внутри него есть. Образ Linux заново не качаю. "
    "Обновлю только программы Vesk и ярлык.",
    "The Vesk distribution is in place and the required commands are there. The Linux image will "
    "not be downloaded again. Only the Vesk programs and the shortcut will be updated.",
    "Die Distribution Vesk ist an Ort und Stelle, die nötigen Befehle sind darin. Das "
    "Linux-Abbild wird nicht erneut geladen. Aktualisiert werden nur die Vesk-Programme und die "
    "Verknüpfung.",
    "Дистрибутив Vesk уже на місці, потрібні команди в ньому є. Образ Linux наново не "
    "завантажую. Оновлю лише програми Vesk і ярлик.",
};

// A fragment for kSomethingMissing, used when either program is absent, even only one.
const Message kWhatPrograms = {
    "программы vesk и veskd",
    "the vesk and veskd programs",
    "die Programme vesk und veskd",
    "програми vesk і veskd",
};

// Prefix with a trailing space, followed directly by the missing names joined with ", ", as in
// "commands ip, ping".
const Message kWhatCommands = {"команды ", "commands ", "Befehle ", "команди "};

// "%s" takes the fragments joined with "; ", for example "the vesk and veskd programs; commands
// ip" in English.
const Message kSomethingMissing = {
    "Дистрибутив Vesk уже есть. Не хватает: %s. Образ Linux заново не качаю.",
    "The Vesk distribution is already there. Missing: %s. The Linux image will not be downloaded "
    "again.",
    "Die Distribution Vesk ist schon da. Es fehlt: %s. Das Linux-Abbild wird nicht erneut "
    "geladen.",
    "Дистрибутив Vesk уже є. Не вистачає: %s. Образ Linux наново не завантажую.",
};

// Blocker when a distribution of that name exists without the marker.
const Message kForeignDistro = {
    "Дистрибутив с именем Vesk уже есть, но это не установка Vesk. Установщик его не удалит и не "
    "перезапишет.",
    "A distribution named Vesk already exists, and it is not a Vesk install. The installer will "
    "not delete or replace it.",
    "Eine Distribution namens Vesk existiert schon und ist keine Vesk-Installation. Der Installer "
    "löscht und überschreibt sie nicht.",
    "Дистрибутив з іменем Vesk уже є, але це не встановлення Vesk. Встановлювач його не видалить "
    "і не перезапише.",
};

// Note for KindInstall, when no distribution of that name exists.
const Message kNoDistro = {
    "Дистрибутива Vesk нет. Скачается Alpine Linux, около 4 МБ, и несколько пакетов: iptables, "
    "ip, nsenter, ping. Это набор программ, не ядро.",
    "The Vesk distribution is absent. Alpine Linux, about 4 MB, will be downloaded, plus "
    "iptables, ip, nsenter and ping. Those are programs, not a kernel.",
    "Die Distribution Vesk fehlt. Alpine Linux, etwa 4 MB, wird geladen, dazu iptables, ip, "
    "nsenter und ping. Das sind Programme, kein Kernel.",
    "Дистрибутива Vesk немає. Завантажиться Alpine Linux, близько 4 МБ, і кілька пакунків: "
    "iptables, ip, nsenter, ping. Це набір програм, не ядро.",
};

// "%s" takes the absolute path of the other vesk.exe found on the search path.
const Message kForeignCommand = {
    "В PATH уже есть другая команда vesk: %s. Каталог этой установки будет поставлен в начало "
    "PATH.",
    "Another vesk command is already on PATH: %s. This install's directory will be placed first.",
    "Ein anderer vesk-Befehl ist schon im PATH: %s. Das Verzeichnis dieser Installation kommt an "
    "den Anfang des PATH.",
    "У PATH уже є інша команда vesk: %s. Каталог цього встановлення буде поставлено на початок "
    "PATH.",
};

}  // namespace vesk::desktop::plantext
