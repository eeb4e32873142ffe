// The presenter's port words: from the codes and facts a backend reports to
// the words the status bar, its tool tip and the start-up errors show. The
// expected texts are the ones the program showed before the backends gave
// codes instead of sentences, character for character.

#include "window/presenter.h"

#include "tests/support/port_situations.h"
#include "tests/support/test_locale.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Program path passed to the sentence builders. kGrant below spells the same path out in full
// rather than building on this constant, so a change to one must be made to the other or each row
// with a grant fails.
const std::string kProgram = "/opt/trevask/bin/trevask";
const std::string kGrant = "`sudo setcap cap_sys_rawio+ep /opt/trevask/bin/trevask`";
// Expected wherever the program path is empty: the command keeps its shape and a placeholder
// stands where the path would be.
const std::string kPlaceholderGrant = "`sudo setcap cap_sys_rawio+ep <path to trevask>`";
// Begins with a space because the rows put the address directly before it, as in "0x3BC" +
// kNotAPort. A list of bases that changes in the presenter has to change here too.
const std::string kNotAPort = " is not a parallel port address (Trevask drives 0x378, 0x3BC, 0x278 or 0x268)";
// Starts with the closing bracket of a reason the row has opened: "(Input/output error" +
// kCheckCable gives "(Input/output error): check that the port and its cable...". Used only by the
// rows with a failing port.
const std::string kCheckCable =
    "): check that the port and its cable are still there (a USB or docking port may have gone), then restart Trevask";

// Where a busy device's holder lets go, the window asks again at a choice of the port.
const std::string kOnceItLetsGo = "; once it lets go, choose the port in the Port setting menu again";
// Where the kernel lists no port and the process holds no grant, nothing
// tells whether a port answers there: no grant is advised.
const std::string kThePortsOwnSetting =
    ": enable the port in the BIOS setup, or choose the address your port has in the Port setting menu";

// A whole sentence with 0x3BC written into it, so it fits only the test that asks for that base.
// It names no setcap command, which is why the same constant serves the row with a program path
// and the row without.
const std::string kNoNewPrivileges =
    "direct I/O at 0x3BC cannot be had: Trevask was started with no-new-privileges (setpriv --no-new-privs, "
    "NoNewPrivileges= in a systemd unit, or a container), under which the program file's raw-I/O capability cannot "
    "act; start it without that";

// Shorthand for a refusal by the system, with its errno. refused(0) is still a refusal and not
// kOk: the tests expect "Success" as its reason, where kOk yields no words at all.
PortResult refused(int errnum) { return PortResult::refusedWith(errnum); }
// A default-made PortResult counts as success. The tests rely on that default for the route that
// was opened or granted.
constexpr PortResult kOk{};
// The ppdev result where the kernel has no port at the base. The rows pair it with an empty device
// name, and the line then says "No kernel parallel port at ..." instead of naming a device.
constexpr PortResult kNoDevice{PortCode::notFound};

// Checks ppdevOpenWords alone, without the port line around it. The sentences start in lower case
// here; the whole line raises the first letter, so "no permission for" becomes "No permission for"
// there.
TEST(PortWords, PpdevRefusals) {
    struct Row {
        int errnum;
        std::string words;
    };
    // EACCES and EPERM share one advice, while ENODEV and ENXIO share a sentence and differ only
    // in the system's reason in brackets. EIO, EISDIR and 0 have no advice of their own and take
    // the general "cannot use" form. The bracketed reasons are the C library's English messages,
    // so these rows depend on that wording.
    const Row rows[] = {
        {EACCES, "no permission for /dev/parport1: add your user to group lp (then log out and in)"},
        {EPERM, "no permission for /dev/parport1: add your user to group lp (then log out and in)"},
        {EBUSY, "/dev/parport1 is busy: another program (or the lp printer driver) has claimed it" + kOnceItLetsGo},
        {ENOENT, "/dev/parport1 does not exist: load the ppdev driver with `sudo modprobe ppdev`"},
        {ENODEV, "/dev/parport1 has no port behind it (No such device): check that the parport_pc driver is loaded "
                 "and the port is enabled in the BIOS"},
        {ENXIO, "/dev/parport1 has no port behind it (No such device or address): check that the parport_pc driver "
                "is loaded and the port is enabled in the BIOS"},
        {ENOTTY, "/dev/parport1 is not a parallel port device (Inappropriate ioctl for device)"},
        {EIO, "cannot use /dev/parport1: Input/output error"},
        {EISDIR, "cannot use /dev/parport1: Is a directory"},
        {0, "cannot use /dev/parport1: Success"}, // an open that gave neither a port nor a reason
    };
    // EXPECT lets the remaining rows run after a mismatch, and the errno streamed behind it tells
    // which row failed.
    for (const Row &row : rows)
        EXPECT_EQ(ppdevOpenWords("/dev/parport1", refused(row.errnum)), row.words) << row.errnum;
    // Success yields an empty string. Compare the row with errno 0, which is a refusal without a
    // reason and does yield a sentence.
    EXPECT_EQ(ppdevOpenWords("/dev/parport1", kOk), "");
    // The claim's ENXIO on a port the kernel still lists: busy, as a shared
    // hold is, never "no port behind it".
    EXPECT_EQ(ppdevOpenWords("/dev/parport1", {PortCode::heldExclusively, ENXIO}),
              "/dev/parport1 is busy: another program holds it exclusively" + kOnceItLetsGo);
}

// Checks directIoNotGrantedWords alone: one base, a result and the program's path in, one sentence
// without a final full stop out. The whole line later embeds these sentences after ", and " or ";
// ", so the lower-case start matters.
TEST(PortWords, DirectIoNotGranted) {
    // The program path shows only in sentences that advise a grant. Rows that repeat a result with
    // an empty path check either the placeholder or that the path makes no difference.
    struct Row {
        PortResult result;
        std::string program;
        std::string words;
    };
    // EPERM and EACCES must not be merged: EACCES advises the grant, EPERM says a grant was held
    // already and points to a port the kernel drives. EINVAL reads the same as notAPortAddress.
    // EBUSY has no special meaning on this route and takes the general "refused" form, unlike a
    // busy ppdev device. The noCapability rows also ask for a new start of the program, which the
    // EACCES rows do not.
    const Row rows[] = {
        {kOk, kProgram, ""},
        {{PortCode::notAsked}, kProgram, "direct I/O at 0x3BC was not set up when Trevask started"},
        {{PortCode::notAPortAddress}, kProgram, "0x3BC" + kNotAPort},
        {{PortCode::noCapability},
         kProgram,
         "no direct I/O permission for 0x3BC: grant it with " + kGrant + ", then start Trevask again"},
        {{PortCode::noCapability},
         "",
         "no direct I/O permission for 0x3BC: grant it with " + kPlaceholderGrant + ", then start Trevask again"},
        // The capability was held, so a grant on the file cannot help.
        {refused(EPERM), kProgram,
         "the kernel refused direct I/O at 0x3BC although Trevask held the raw-I/O capability (Secure Boot lockdown "
         "does this): use a port the kernel drives"},
        {refused(EACCES), kProgram, "no direct I/O permission for 0x3BC: grant it with " + kGrant},
        {refused(EACCES), "", "no direct I/O permission for 0x3BC: grant it with " + kPlaceholderGrant},
        {refused(ENOSYS), kProgram, "this kernel offers no direct port I/O (it was built without ioperm)"},
        {refused(EINVAL), kProgram, "0x3BC" + kNotAPort},
        {refused(EIO), kProgram, "direct I/O at 0x3BC refused: Input/output error"},
        {refused(EBUSY), kProgram, "direct I/O at 0x3BC refused: Device or resource busy"},
        {refused(0), kProgram, "direct I/O at 0x3BC refused: Success"},
        // A processor without port instructions (what the program said on one).
        {{PortCode::unsupported}, kProgram, "direct port I/O exists only on x86 PCs"},
        // The kernel drove the base at start; it has let go of it since.
        {{PortCode::kernelDrives},
         kProgram,
         "direct I/O at 0x3BC was not set up, since the kernel drove that port when Trevask started: start Trevask "
         "again"},
        // The file may carry the capability already: no setcap advice, with or without a program path.
        {{PortCode::noNewPrivileges}, kProgram, kNoNewPrivileges},
        {{PortCode::noNewPrivileges}, "", kNoNewPrivileges},
        {{PortCode::notRaised, EPERM},
         kProgram,
         "Trevask held the raw-I/O capability but the system refused to make it effective (Operation not "
         "permitted), so direct I/O at 0x3BC was not asked for: use a port the kernel drives"},
        {{PortCode::notRaised, EINVAL},
         "",
         "Trevask held the raw-I/O capability but the system refused to make it effective (Invalid argument), so "
         "direct I/O at 0x3BC was not asked for: use a port the kernel drives"},
    };
    // The code is printed as a number beside the errno and the path, because several rows share a
    // code or an errno and only the three together tell them apart.
    for (const Row &row : rows)
        EXPECT_EQ(directIoNotGrantedWords(port::kBase3BC, row.result, row.program), row.words)
            << static_cast<int>(row.result.code) << " " << row.result.errnum << " " << row.program;
}

// A report as the automatic choice makes it.
PortReport chosen(PortRoute route, std::string device, PortResult ppdev, PortResult directIo,
                  std::string program = kProgram) {
    PortReport report;
    report.route = route;
    report.device = std::move(device);
    // True for PortRoute::simulated alone. A report for simulatedByOption made through this helper
    // would not be marked as simulated, so the tests that need one build it by hand and set the
    // flag themselves.
    report.simulated = route == PortRoute::simulated;
    // A simulated port reports where its table stands, and the line then reads "table at X 0, Y 0
    // steps". The other routes get no table, and their line shows the count of steps sent.
    if (report.simulated) report.table = PortReport::Position{0, 0};
    // Both routes' results are kept whichever route won, since the detail after the first sentence
    // is made from them. The last member stays empty, so lines built from this report carry no
    // advice about the machine unless a test fills the facts in.
    report.tried = PortReport::RoutesTried{ppdev, directIo, std::move(program), {}};
    return report;
}

// Turns a report into one whose port has stopped working. It takes the report by value, so the
// caller's ppdevInUse stays unchanged and can serve several rows.
PortReport failing(PortReport report, int errnum, bool onWrite) {
    report.failing = true;
    // The reason is separate from the failing flag: with the flag alone the line says "(failing)"
    // and stops there, with a reason it adds a sentence on what failed.
    report.failure = refused(errnum);
    // Picks the verb of that sentence: true gives "Writing to /dev/parport0 failed", false gives
    // "Reading from /dev/parport0 failed".
    report.failedOnWrite = onWrite;
    return report;
}

// Checks how portLineWords puts the parts together: base, backend, "STEP inverted" where it
// applies and a position come first, then a full stop and the detail. A route that works as asked
// has no detail, so its line ends after the position.
TEST(PortWords, TheWholeLine) {
    // The name is printed on a mismatch. A row passes sent as {} where the count does not matter,
    // and the line then shows X 0, Y 0.
    struct Row {
        std::string name;
        std::uint16_t base;
        PortReport report;
        bool inverted;
        StepPosition sent;
        std::string line;
    };
    // Left as made: the rows using it expect the backend "custom", so they also hold PortReport's
    // default route to that.
    PortReport custom;
    PortReport option;
    option.route = PortRoute::simulatedByOption;
    option.simulated = true;
    // Differs from every sent position used below, so a line that showed the wrong one of the two
    // would fail.
    option.table = PortReport::Position{-4, 0};
    PortReport table;
    table.route = PortRoute::simulated;
    table.simulated = true;
    // The row named "Table" passes this report together with sent X 5, Y -3 and expects X 3, Y -2:
    // for a simulated port the table's own position wins over the count sent.
    table.table = PortReport::Position{3, -2};
    StepPosition sent;
    sent.x = 5;
    sent.y = -3;
    // Direct I/O was not asked for here, yet the expected line says nothing of it: once ppdev
    // serves the port, the other route's result is left out.
    const PortReport ppdevInUse = chosen(PortRoute::ppdev, "/dev/parport0", kOk, {PortCode::notAsked});
    PortReport failingWithoutReason = ppdevInUse;
    // Only the flag is set and no failure is recorded, which gives the line "(failing)" without a
    // sentence about a write or a read.
    failingWithoutReason.failing = true;

    // Without a device, the direct I/O reason follows as ", and ..."; noCapability and
    // noNewPrivileges are replaced by the advice on the port's own setting. With a device, its
    // advice comes first, and the direct I/O reason follows after "; " only for a refusal by the
    // system such as EIO, ENOSYS or EINVAL. notAsked, noCapability and kernelDrives add nothing
    // there. Where both routes answer notAPortAddress, the sentence appears once.
    const Row rows[] = {
        {"Custom", 0x378, custom, false, sent, "Port 0x378: custom, sent X 5, Y -3 steps"},
        {"CustomInverted", 0x378, custom, true, sent, "Port 0x378: custom, STEP inverted, sent X 5, Y -3 steps"},
        {"Option", 0x268, option, false, {}, "Port 0x268: simulated (--simulate), table at X -4, Y 0 steps"},
        {"OptionInverted",
         0x378,
         option,
         true,
         {},
         "Port 0x378: simulated (--simulate), STEP inverted, table at X -4, Y 0 steps"},
        {"Table", 0x378, table, false, sent, "Port 0x378: simulated, table at X 3, Y -2 steps"},
        {"Ppdev", 0x378, ppdevInUse, false, sent, "Port 0x378: ppdev /dev/parport0, sent X 5, Y -3 steps"},
        {"PpdevFailingOnWrite",
         0x378,
         failing(ppdevInUse, EIO, true),
         false,
         {},
         "Port 0x378: ppdev /dev/parport0 (failing), sent X 0, Y 0 steps. Writing to /dev/parport0 failed "
         "(Input/output error" +
             kCheckCable},
        {"PpdevFailingOnRead",
         0x378,
         failing(ppdevInUse, ENODEV, false),
         false,
         {},
         "Port 0x378: ppdev /dev/parport0 (failing), sent X 0, Y 0 steps. Reading from /dev/parport0 failed "
         "(No such device" +
             kCheckCable},
        {"FailingWithoutAReason",
         0x378,
         failingWithoutReason,
         false,
         {},
         "Port 0x378: ppdev /dev/parport0 (failing), sent X 0, Y 0 steps"},
        {"DirectIoWithoutDevice",
         0x268,
         chosen(PortRoute::directIo, "", kNoDevice, kOk),
         false,
         {},
         "Port 0x268: direct I/O, sent X 0, Y 0 steps. No kernel parallel port at 0x268, so direct I/O is used"},
        // Granted, and nothing answers there: what was sent reached no table,
        // so no count of it is shown, inverted or not.
        {"DirectIoWhereNothingAnswers", 0x378, chosen(PortRoute::directIo, "", kNoDevice, {PortCode::notFound}), false,
         sent,
         "Port 0x378: direct I/O. Nothing answers at 0x378 (no port there reads back what is written): enable the "
         "port in the BIOS setup, or choose the address your port has in the Port setting menu"},
        {"DirectIoWhereNothingAnswersInverted", 0x3BC, chosen(PortRoute::directIo, "", kNoDevice, {PortCode::notFound}),
         true, sent,
         "Port 0x3BC: direct I/O, STEP inverted. Nothing answers at 0x3BC (no port there reads back what is "
         "written): enable the port in the BIOS setup, or choose the address your port has in the Port setting "
         "menu"},
        {"DirectIoPastABusyDevice",
         0x378,
         chosen(PortRoute::directIo, "/dev/parport0", refused(EBUSY), kOk),
         false,
         {},
         "Port 0x378: direct I/O, sent X 0, Y 0 steps. /dev/parport0 is busy: another program (or the lp printer "
         "driver) has claimed it" +
             kOnceItLetsGo + "; using direct I/O instead"},
        {"DirectIoPastADeniedDevice",
         0x268,
         chosen(PortRoute::directIo, "/dev/parport1", refused(EACCES), kOk),
         false,
         {},
         "Port 0x268: direct I/O, sent X 0, Y 0 steps. No permission for /dev/parport1: add your user to group lp "
         "(then log out and in); using direct I/O instead"},
        {"NeitherRoute",
         0x278,
         chosen(PortRoute::simulated, "", kNoDevice, {PortCode::noCapability}),
         false,
         {},
         "Port 0x278: simulated, table at X 0, Y 0 steps. No kernel parallel port at 0x278" + kThePortsOwnSetting},
        {"NeitherRouteNoProgramPath",
         0x278,
         chosen(PortRoute::simulated, "", kNoDevice, {PortCode::noCapability}, ""),
         false,
         {},
         "Port 0x278: simulated, table at X 0, Y 0 steps. No kernel parallel port at 0x278" + kThePortsOwnSetting},
        // A device exists: its advice comes alone where direct I/O was merely not granted.
        {"DeniedDeviceAlone",
         0x378,
         chosen(PortRoute::simulated, "/dev/parport0", refused(EACCES), {PortCode::noCapability}),
         false,
         {},
         "Port 0x378: simulated, table at X 0, Y 0 steps. No permission for /dev/parport0: add your user to group "
         "lp (then log out and in)"},
        {"MissingNodeAloneWhenNotAsked",
         0x378,
         chosen(PortRoute::simulated, "/dev/parport0", refused(ENOENT), {PortCode::notAsked}),
         false,
         {},
         "Port 0x378: simulated, table at X 0, Y 0 steps. /dev/parport0 does not exist: load the ppdev driver "
         "with `sudo modprobe ppdev`"},
        {"NoDeviceNotAsked",
         0x268,
         chosen(PortRoute::simulated, "", kNoDevice, {PortCode::notAsked}),
         false,
         {},
         "Port 0x268: simulated, table at X 0, Y 0 steps. No kernel parallel port at 0x268, and direct I/O at 0x268 "
         "was not set up when Trevask started"},
        // The kernel drives the base: its device's advice is the whole way out.
        {"KernelDrivesDeniedDevice",
         0x378,
         chosen(PortRoute::simulated, "/dev/parport0", refused(EACCES), {PortCode::kernelDrives}),
         false,
         {},
         "Port 0x378: simulated, table at X 0, Y 0 steps. No permission for /dev/parport0: add your user to group "
         "lp (then log out and in)"},
        {"KernelDrivesBusyDevice",
         0x278,
         chosen(PortRoute::simulated, "/dev/parport1", refused(EBUSY), {PortCode::kernelDrives}),
         false,
         {},
         "Port 0x278: simulated, table at X 0, Y 0 steps. /dev/parport1 is busy: another program (or the lp printer "
         "driver) has claimed it" +
             kOnceItLetsGo},
        {"KernelDrivesDeviceHeldExclusively",
         0x378,
         chosen(PortRoute::simulated, "/dev/parport0", {PortCode::heldExclusively, ENXIO}, {PortCode::kernelDrives}),
         false,
         {},
         "Port 0x378: simulated, table at X 0, Y 0 steps. /dev/parport0 is busy: another program holds it "
         "exclusively" +
             kOnceItLetsGo},
        {"KernelDrivesPpdevInUse", 0x378, chosen(PortRoute::ppdev, "/dev/parport0", kOk, {PortCode::kernelDrives}),
         false, sent, "Port 0x378: ppdev /dev/parport0, sent X 5, Y -3 steps"},
        {"KernelDroveItAtStartOnly",
         0x378,
         chosen(PortRoute::simulated, "", kNoDevice, {PortCode::kernelDrives}),
         false,
         {},
         "Port 0x378: simulated, table at X 0, Y 0 steps. No kernel parallel port at 0x378, and direct I/O at 0x378 "
         "was not set up, since the kernel drove that port when Trevask started: start Trevask again"},
        {"NoDeviceNoNewPrivileges",
         0x268,
         chosen(PortRoute::simulated, "", kNoDevice, {PortCode::noNewPrivileges}),
         false,
         {},
         "Port 0x268: simulated, table at X 0, Y 0 steps. No kernel parallel port at 0x268" + kThePortsOwnSetting},
        {"NoDeviceCapabilityNotRaised",
         0x268,
         chosen(PortRoute::simulated, "", kNoDevice, {PortCode::notRaised, EPERM}),
         false,
         {},
         "Port 0x268: simulated, table at X 0, Y 0 steps. No kernel parallel port at 0x268, and Trevask held the "
         "raw-I/O capability but the system refused to make it effective (Operation not permitted), so direct I/O "
         "at 0x268 was not asked for: use a port the kernel drives"},
        {"NoDeviceNoIoperm",
         0x3BC,
         chosen(PortRoute::simulated, "", kNoDevice, refused(ENOSYS)),
         false,
         {},
         "Port 0x3BC: simulated, table at X 0, Y 0 steps. No kernel parallel port at 0x3BC, and this kernel offers no "
         "direct port I/O (it was built without ioperm)"},
        {"NoDeviceSecureBoot",
         0x3BC,
         chosen(PortRoute::simulated, "", kNoDevice, refused(EPERM)),
         false,
         {},
         "Port 0x3BC: simulated, table at X 0, Y 0 steps. No kernel parallel port at 0x3BC, and the kernel refused "
         "direct I/O at 0x3BC although Trevask held the raw-I/O capability (Secure Boot lockdown does this): use a "
         "port the kernel drives"},
        {"DeviceGoneAndKernelRefused",
         0x378,
         chosen(PortRoute::simulated, "/dev/parport0", refused(ENXIO), refused(EIO)),
         false,
         {},
         "Port 0x378: simulated, table at X 0, Y 0 steps. /dev/parport0 has no port behind it (No such device or "
         "address): check that the parport_pc driver is loaded and the port is enabled in the BIOS; direct I/O at "
         "0x378 refused: Input/output error"},
        {"WrongIoctlAndNoIoperm",
         0x268,
         chosen(PortRoute::simulated, "/dev/parport1", refused(ENOTTY), refused(ENOSYS)),
         false,
         {},
         "Port 0x268: simulated, table at X 0, Y 0 steps. /dev/parport1 is not a parallel port device (Inappropriate "
         "ioctl for device); this kernel offers no direct port I/O (it was built without ioperm)"},
        {"OtherErrnoAndInvalidRange",
         0x378,
         chosen(PortRoute::simulated, "/dev/parport0", refused(EISDIR), refused(EINVAL)),
         false,
         {},
         "Port 0x378: simulated, table at X 0, Y 0 steps. Cannot use /dev/parport0: Is a directory; 0x378" + kNotAPort},
        {"BaseZero",
         0x0,
         chosen(PortRoute::simulated, "", {PortCode::notAPortAddress}, {PortCode::notAPortAddress}),
         false,
         {},
         "Port 0x0: simulated, table at X 0, Y 0 steps. 0x0" + kNotAPort},
        {"UnknownBase",
         0x370,
         chosen(PortRoute::simulated, "", {PortCode::notAPortAddress}, {PortCode::notAPortAddress}),
         false,
         {},
         "Port 0x370: simulated, table at X 0, Y 0 steps. 0x370" + kNotAPort},
    };
    // Called without the stop input's words that portLineWords can also take, so no line here
    // mentions a stop input. The summary test further down passes them.
    for (const Row &row : rows)
        EXPECT_EQ(portLineWords(row.base, row.report, row.inverted, row.sent), row.line) << row.name;
}

// Where the kernel has no port at the base, the line opens with what fits
// this machine: the kernel's ports elsewhere, else the driver to load, else
// why a USB printer adapter cannot serve; direct I/O only after them, and
// never a grant this kernel could not honour. The detail follows.
TEST(PortWords, TheWayOutThatFitsTheMachineComesFirst) {
    using Facts = PortReport::RoutesTried::MachineFacts;
    // The facts are held apart from the report because chosen() leaves them empty; the loop puts
    // them in just before the call.
    struct Row {
        std::string name;
        std::uint16_t base;
        PortReport report;
        Facts facts;
        std::string line;
    };
    // Shared by most rows. Its noCapability matters: the facts can replace what would be said
    // about direct I/O, as the rows with noIoperm show.
    const PortReport noDevice = chosen(PortRoute::simulated, "", kNoDevice, {PortCode::noCapability});
    // Ends in a space so that each row can append its next sentence directly.
    const std::string at378 = "Port 0x378: simulated, table at X 0, Y 0 steps. ";
    // The detail that closes the line when nothing rules direct I/O out. It has no final full
    // stop, since the line ends without one.
    const std::string noGrant378 = "No kernel parallel port at 0x378" + kThePortsOwnSetting;
    // Lacks its first letter, which the rows put in front as "L" because the advice opens a
    // sentence. The full stop after it is the row's as well.
    const std::string loadDriver =
        "oad the parallel-port driver with `sudo modprobe -a parport_pc ppdev` and be in group lp, then start Trevask "
        "again";
    // Already in group lp: the driver alone, and it counts at the next choice of the port.
    const std::string loadDriverInLp =
        "oad the parallel-port driver with `sudo modprobe -a parport_pc ppdev`, then choose the port in the Port "
        "setting menu again";
    // Written without its article: rows with one adapter put "A " in front. The row with two
    // adapters spells out its own plural sentence and does not use this text.
    const std::string usbAdapter =
        "USB printer adapter (/dev/usb/lp0) cannot drive step lines: use a port on the board or a PCI/PCIe card";
    // Given as a machine fact and not as the report's direct I/O result. The report still says
    // noCapability, and the expected detail names the missing ioperm instead.
    const PortResult noIoperm = refused(ENOSYS);
    const std::string noIopermWords = "this kernel offers no direct port I/O (it was built without ioperm)";

    // The facts in braces are, in order: the kernel's ports as number and base, whether the driver
    // is to be loaded, the USB printer devices, what rules out direct I/O, and membership of group
    // lp. Ports elsewhere silence both the driver and the adapter advice, though the row
    // "PortsElsewhere" sets all three. Without such ports the adapter sentence comes before the
    // driver sentence. A device at the base, or direct I/O in use, silences all of it.
    const Row rows[] = {
        {"ACardElsewhere",
         0x378,
         noDevice,
         {{{2, 0xD010}}, false, {}, {}},
         at378 + "Choose the kernel's parallel port in the Port setting menu: \"D010 (parport2)\". " + noGrant378},
        // A classic base is its menu item, with its device; in address order as the facts list them. With
        // ports elsewhere the driver is loaded, and an adapter beside them does not matter.
        {"PortsElsewhere",
         0x378,
         noDevice,
         {{{3, 0x278}, {0, 0x3010}, {2, 0xD010}}, true, {"/dev/usb/lp0"}, {}},
         at378 +
             "Choose one of the kernel's parallel ports in the Port setting menu: \"278\" (/dev/parport3), "
             "\"3010 (parport0)\", \"D010 (parport2)\". " +
             noGrant378},
        {"NoDriver", 0x378, noDevice, {{}, true, {}, {}}, at378 + "L" + loadDriver + ". " + noGrant378},
        {"NoDriverAndAUsbAdapter",
         0x378,
         noDevice,
         {{}, true, {"/dev/usb/lp0"}, {}},
         at378 + "A " + usbAdapter + ". L" + loadDriver + ". " + noGrant378},
        {"NoDriverInGroupLp",
         0x378,
         noDevice,
         {{}, true, {}, {}, true},
         at378 + "L" + loadDriverInLp + ". " + noGrant378},
        // The adapter is what such a machine's user has: it comes first, and
        // no group advice to a user already in lp.
        {"NoDriverAndAUsbAdapterInGroupLp",
         0x378,
         noDevice,
         {{}, true, {"/dev/usb/lp0"}, {}, true},
         at378 + "A " + usbAdapter + ". L" + loadDriverInLp + ". " + noGrant378},
        {"OnlyAUsbAdapter",
         0x378,
         noDevice,
         {{}, false, {"/dev/usb/lp0"}, {}},
         at378 + "A " + usbAdapter + ". " + noGrant378},
        {"TwoUsbAdapters",
         0x378,
         noDevice,
         {{}, false, {"/dev/usb/lp0", "/dev/usb/lp1"}, {}},
         at378 +
             "USB printer adapters (/dev/usb/lp0, /dev/usb/lp1) cannot drive step lines: use a port on the board "
             "or a PCI/PCIe card. " +
             noGrant378},
        // No grant on the file can help a kernel without ioperm: that is said instead.
        {"OnlyAUsbAdapterAndNoIoperm",
         0x378,
         noDevice,
         {{}, false, {"/dev/usb/lp0"}, noIoperm},
         at378 + "A " + usbAdapter + ". No kernel parallel port at 0x378, and " + noIopermWords},
        {"NothingElseAndNoIoperm",
         0x268,
         chosen(PortRoute::simulated, "", kNoDevice, {PortCode::noCapability}),
         {{}, false, {}, noIoperm},
         "Port 0x268: simulated, table at X 0, Y 0 steps. No kernel parallel port at 0x268, and " + noIopermWords},
        {"NoPortInstructions",
         0x268,
         chosen(PortRoute::simulated, "", kNoDevice, {PortCode::noCapability}),
         {{}, false, {}, {PortCode::unsupported}},
         "Port 0x268: simulated, table at X 0, Y 0 steps. No kernel parallel port at 0x268, and direct port I/O "
         "exists only on x86 PCs"},
        {"ACardElsewhereAndNoIoperm",
         0x378,
         noDevice,
         {{{2, 0xD010}}, false, {}, noIoperm},
         at378 +
             "Choose the kernel's parallel port in the Port setting menu: \"D010 (parport2)\". No kernel "
             "parallel port at 0x378, and " +
             noIopermWords},
        // Nothing else on the machine: still no grant advised, since nothing
        // shows that a port would answer (root's run at such a base ends at
        // "Nothing answers").
        {"NothingElse",
         0x268,
         chosen(PortRoute::simulated, "", kNoDevice, {PortCode::noCapability}),
         {},
         "Port 0x268: simulated, table at X 0, Y 0 steps. No kernel parallel port at 0x268" + kThePortsOwnSetting},
        // A device at the base: its own advice is the way out, whatever else there is.
        {"ADeviceAtTheBase",
         0x378,
         chosen(PortRoute::simulated, "/dev/parport0", refused(EACCES), {PortCode::kernelDrives}),
         {{{2, 0xD010}}, true, {"/dev/usb/lp0"}, noIoperm},
         at378 + "No permission for /dev/parport0: add your user to group lp (then log out and in)"},
        // Direct I/O in use needs no way out.
        {"DirectIoInUse",
         0x268,
         chosen(PortRoute::directIo, "", kNoDevice, kOk),
         {{{2, 0xD010}}, true, {}, {}},
         "Port 0x268: direct I/O, sent X 0, Y 0 steps. No kernel parallel port at 0x268, so direct I/O is used"},
    };
    // Takes each row as a copy, because the report inside is changed before use and the table is
    // const.
    for (Row row : rows) {
        // Needs a report that has the tried routes filled in. The reports here come from chosen(),
        // which fills them each time; one made by default, as in the custom row above, would have
        // nothing to write into.
        row.report.tried->machine = row.facts;
        EXPECT_EQ(portLineWords(row.base, row.report, false, {}), row.line) << row.name;
    }
}

// The kernel's modes for a ppdev port, in the tool tip: its names as a
// user reads them, and a warning where the port is not a PC-style one.
TEST(PortWords, TheKernelsModesOfAPpdevPort) {
    // Follows the list of modes whenever PCSPP is not among them. It opens with the full stop that
    // ends the list.
    const std::string noSpp = ". No SPP mode: this is not a PC-style port, and its data lines may not be pins 2 to "
                              "5 that the table's drivers are wired to";
    // The kernel's text is a comma-separated list, and each name is translated on its own:
    // "TRISTATE,EPP" becomes "tristate, EPP". Empty names drop out, so "," reads like an empty
    // text and gives no words, not even the warning about a missing SPP mode.
    const std::pair<std::string, std::string> rows[] = {
        {"PCSPP,TRISTATE", "Kernel modes of /dev/parport2: SPP, tristate"},
        {"PCSPP,TRISTATE,COMPAT,EPP,ECP,DMA",
         "Kernel modes of /dev/parport2: SPP, tristate, compatibility, EPP, ECP, DMA"},
        {"PCSPP", "Kernel modes of /dev/parport2: SPP"},
        {"TRISTATE,EPP", "Kernel modes of /dev/parport2: tristate, EPP" + noSpp},
        {"COMPAT", "Kernel modes of /dev/parport2: compatibility" + noSpp},
        // A name the kernel may add later is shown as it writes it; SPP is not a prefix match.
        {"PCSPP,NEWMODE", "Kernel modes of /dev/parport2: SPP, NEWMODE"},
        {"PCSPPX", "Kernel modes of /dev/parport2: PCSPPX" + noSpp},
        {"", ""},
        {",", ""},
    };
    PortReport report = chosen(PortRoute::ppdev, "/dev/parport2", kOk, {PortCode::kernelDrives});
    for (const auto &[modes, words] : rows) {
        // The report stays the same for every row and only the modes change, so a difference in
        // the words can come from the modes alone.
        report.kernelModes = modes;
        EXPECT_EQ(portModesWords(report), words) << modes;
    }
    // Only for the port in use through ppdev.
    PortReport refusedDevice = chosen(PortRoute::simulated, "/dev/parport2", refused(EACCES), {PortCode::kernelDrives});
    // Modes are set on purpose: the empty answer below then comes from the route not being ppdev,
    // and not from a lack of modes.
    refusedDevice.kernelModes = std::string("PCSPP,TRISTATE");
    EXPECT_EQ(portModesWords(refusedDevice), "");
}

TEST(PortWords, KernelPortsAsTheMenuAndTheOptionNameThem) {
    // The menu text is the base in hexadecimal without "0x", then the device's number in brackets.
    // The path in the third member does not appear.
    EXPECT_EQ(kernelPortMenuText({2, 0xD010, "/dev/parport2"}), "D010 (parport2)");
    EXPECT_EQ(kernelPortMenuText({0, 0x3010, "/dev/parport0"}), "3010 (parport0)");
    // Shows that a short base is not padded with zeros to four digits, and that the device number
    // may have two digits.
    EXPECT_EQ(kernelPortMenuText({11, 0x400, "/dev/parport11"}), "400 (parport11)");

    // Listed by device number, which is not address order: 0xE800 stands before 0xD010. A refusal
    // that kept this order would fail the row for 0xD014.
    const std::vector<ParportDevice> cards = {
        {0, 0x3010, "/dev/parport0"}, {1, 0xE800, "/dev/parport1"}, {2, 0xD010, "/dev/parport2"}};
    // The asked text is kept as a string because the refusal repeats it as given, whether it is an
    // address or a device path.
    struct Row {
        std::string asked;
        std::vector<ParportDevice> kernel;
        std::string words;
    };
    // A base of 0 and the base 0xC011 are both left out of the list offered. A kernel with only
    // those two ports therefore gets the same sentence as one with none.
    const Row rows[] = {
        {"0xD011",
         {{2, 0xD010, "/dev/parport2"}},
         "--port: no parallel port at 0xD011 (the kernel has D010 on /dev/parport2)"},
        // In address order, not probe order; a classic base named as the menu writes it.
        {"0xD014", cards,
         "--port: no parallel port at 0xD014 (the kernel has 3010 on /dev/parport0, D010 on /dev/parport2, E800 on "
         "/dev/parport1)"},
        {"/dev/parport5",
         {{0, 0x378, "/dev/parport0"}},
         "--port: no parallel port at /dev/parport5 (the kernel has 378 on /dev/parport0)"},
        // A port the program would never drive is not offered as the way out.
        {"0xC010",
         {{0, 0xC011, "/dev/parport0"}, {1, 0, "/dev/parport1"}},
         "--port: no parallel port at 0xC010 (the kernel drives no parallel port)"},
        {"0xC010", {}, "--port: no parallel port at 0xC010 (the kernel drives no parallel port)"},
    };
    for (const Row &row : rows) EXPECT_EQ(portOptionRefusal(row.asked, row.kernel), row.words) << row.asked;
}

// portBackendWords gives the part of the line between the base and the first comma, without
// "(failing)" or a position.
TEST(PortWords, EveryBackendIsNamed) {
    PortReport report;
    const std::pair<PortRoute, std::string> rows[] = {{PortRoute::custom, "custom"},
                                                      {PortRoute::simulated, "simulated"},
                                                      {PortRoute::simulatedByOption, "simulated (--simulate)"},
                                                      {PortRoute::ppdev, "ppdev /dev/parport2"},
                                                      {PortRoute::directIo, "direct I/O"}};
    // Set once for every route, so the rows also show that only ppdev puts the device into its
    // name.
    report.device = "/dev/parport2";
    for (const auto &[route, words] : rows) {
        report.route = route;
        EXPECT_EQ(portBackendWords(report), words);
    }
}

TEST(PortWords, TheGrantCommandNamesTheProgramOrAPlaceholder) {
    // A path other than kProgram, so a command with a fixed path in it could not pass both here
    // and in the tests above.
    EXPECT_EQ(directIoGrantCommand("/usr/bin/trevask"), "`sudo setcap cap_sys_rawio+ep /usr/bin/trevask`");
    EXPECT_EQ(directIoGrantCommand(""), kPlaceholderGrant);
}

// Checks the sentence given when capabilities remain, or when it cannot be told whether they do.
// The two cases open differently: "cannot give up its capabilities" for what is known, "cannot
// check that no capability is left" for what could not be read.
TEST(StartUpWords, CapabilitiesLeft) {
    using Step = CapabilitiesLeft::Step;
    struct Row {
        std::string name;
        CapabilitiesLeft left;
        std::string words;
    };
    // Builds one outcome from its parts. Step::none with errno 0 means that no step failed, so the
    // words then come from what is held or what could not be read.
    auto left = [](Step step, int errnum, std::string held, std::string unreadable, int unreadableErrno,
                   bool noThread) {
        CapabilitiesLeft l;
        l.failedStep = step;
        l.failedErrno = errnum;
        l.held = std::move(held);
        // A thread is named only together with something held. Without this condition, rows that
        // hold nothing would carry a thread number that belongs to no finding.
        if (!l.held.empty()) l.heldByThread = "4711";
        l.unreadable = std::move(unreadable);
        l.unreadableErrno = unreadableErrno;
        l.noThreadFound = noThread;
        return l;
    };
    // The same thread number as in the helper, so the path and the words "in thread 4711" speak of
    // one thread.
    const std::string status = "/proc/self/task/4711/status";
    // A failed step comes first and what is held follows after "; ", both in one bracket. An
    // unreadable file is told only when neither of those is there: the row with EMFILE and a held
    // set shows no word of EMFILE. The missing thread takes the place of a file name in the same
    // sentence and has no system reason.
    const Row rows[] = {
        {"NoneLeft", {}, ""},
        {"HeldByAThread", left(Step::none, 0, "CapEff 0000000000020000", "", 0, false),
         "cannot give up its capabilities (CapEff 0000000000020000 in thread 4711); not starting with them"},
        {"AmbientNotCleared", left(Step::clearAmbient, EPERM, "", "", 0, false),
         "cannot give up its capabilities (clearing the ambient capabilities: Operation not permitted); not starting "
         "with them"},
        {"KeepCapsStaysOn", left(Step::keepCapsOff, EINVAL, "", "", 0, false),
         "cannot give up its capabilities (turning keep-caps off: Invalid argument); not starting with them"},
        {"SetsNotEmptiedAndHeld",
         left(Step::emptySets, EPERM, "CapPrm 0000000000020000, CapEff unreadable", "", 0, false),
         "cannot give up its capabilities (emptying the capability sets: Operation not permitted; CapPrm "
         "0000000000020000, CapEff unreadable in thread 4711); not starting with them"},
        // What is held says more than what could not be read.
        {"HeldOutweighsUnreadable", left(Step::none, 0, "CapAmb 0000000000000001", status, EMFILE, false),
         "cannot give up its capabilities (CapAmb 0000000000000001 in thread 4711); not starting with them"},
        {"StatusUnreadable", left(Step::none, 0, "", status, EMFILE, false),
         "cannot check that no capability is left (cannot read /proc/self/task/4711/status: Too many open files); "
         "not starting"},
        {"TaskDirectoryUnreadable", left(Step::none, 0, "", "/proc/self/task", EACCES, false),
         "cannot check that no capability is left (cannot read /proc/self/task: Permission denied); not starting"},
        {"NoThreadFound", left(Step::none, 0, "", "", 0, true),
         "cannot check that no capability is left (cannot read no thread found in /proc/self/task); not starting"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(capabilitiesLeftWords(row.left), row.words) << row.name;
        // Ties the two answers together: none() must be true exactly when there are no words.
        // Otherwise a caller that asks none() could stop without a reason to show, or go on
        // although there is one.
        EXPECT_EQ(row.left.none(), row.words.empty()) << row.name;
    }
}

// A German desktop has the C library's messages in German. The program's
// sentences are English, and so are the system's words inside them.
TEST(PortWords, TheSystemsWordsStayEnglishUnderAnotherLanguage) {
    // Has to stay in scope for the whole test, since every check below is about the words under
    // this locale. A machine without it skips the test and says why.
    const ScopedLocale locale("de_DE.UTF-8");
    if (!locale.active()) GTEST_SKIP() << locale.whyNot();
    // A locale can be active while the C library has no translated messages for it. strerror would
    // then answer in English anyway, and the checks below would pass without showing anything, so
    // the test is skipped instead.
    if (std::string(std::strerror(EACCES)) == "Permission denied")
        GTEST_SKIP() << "this machine has no German messages for the C library (package libc-l10n)";
    const std::pair<int, std::string> rows[] = {{EACCES, "Permission denied"},
                                                {EPERM, "Operation not permitted"},
                                                {EIO, "Input/output error"},
                                                {ENOSPC, "No space left on device"}};
    // Compares osReason directly, before the check of a whole line, so a failure shows whether the
    // reason itself or its use in the sentence is at fault.
    for (const auto &[errnum, words] : rows) EXPECT_EQ(osReason(errnum), words) << errnum;
    const PortReport report = failing(chosen(PortRoute::ppdev, "/dev/parport0", kOk, {PortCode::notAsked}), EIO, true);
    // Looks only for the bracketed reason, because the rest of this line is already compared in
    // full by the test of the whole line. The line is printed on a mismatch to show which language
    // came out.
    EXPECT_NE(portLineWords(0x378, report, false, {}).find("(Input/output error)"), std::string::npos)
        << portLineWords(0x378, report, false, {});
}

} // namespace

// Words from outside reach a terminal or the window with nothing in them a
// terminal would act on, and no longer than the limit.
TEST(ShownWords, ControlCharactersEscapedAndLongWordsCut) {
    // The word is a std::string and not a C string, so that a row can hold a NUL byte in the
    // middle.
    struct Row {
        std::string word;
        std::size_t maxChars;
        std::string shown;
    };
    const Row rows[] = {
        {"move.vcd", 64, "move.vcd"},
        {"two\nlines.vcd", 64, "two\\nlines.vcd"},
        {"\x1b[2J\x1b]0;pwned\x07", 64, "\\e[2J\\e]0;pwned\\x07"},
        {"tab\there\r", 64, "tab\\there\\r"},
        {std::string("nul\0byte", 8), 64, "nul\\x00byte"},
        {"del\x7f", 64, "del\\x7F"},
        {"Gr\u00f6\u00dfe \u20ac", 64, "Gr\u00f6\u00dfe \u20ac"}, // UTF-8 letters stay
        {"csi\u009b[2J", 64, "csi\\u009B[2J"},                    // C1 CSI in UTF-8
        {"latin1 \xe9t\xe9", 64, "latin1 \\xE9t\\xE9"},           // no UTF-8
        {"raw csi \x9b", 64, "raw csi \\x9B"},
        {"cut \xe2\x82", 64, "cut \\xE2\\x82"},           // a sequence cut short
        {"overlong \xc0\xaf", 64, "overlong \\xC0\\xAF"}, // '/' written long
        {"surrogate \xed\xa0\x80", 64, "surrogate \\xED\\xA0\\x80"},
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abcdef..."},
        {"\xc3\xa4\xc3\xa4\xc3\xa4", 2, "\xc3\xa4\xc3\xa4..."}, // cut between characters, never inside one
        {"\n\n\n", 2, "\\n\\n..."},
        {"", 64, ""},
    };
    for (const Row &row : rows) EXPECT_EQ(shownWord(row.word, row.maxChars), row.shown) << row.word;
    // Called without a limit to check the default. The expected text uses the constant, so the
    // limit may change without touching this line as long as it stays below 10,000.
    EXPECT_EQ(shownWord(std::string(10'000, 'x')), std::string(kShownWordChars, 'x') + "...");
}

// --record's words, each problem of the open and the stop, with the path as
// it would break a terminal or the status bar.
TEST(RecordWords, EveryRefusalAndStopNamesThePathOnOneLine) {
    using Problem = VcdOpenResult::Problem;
    // The result's members are, in order, the problem, the errno and the number of the process
    // that holds the file's lock, with 0 where that is not known.
    struct Row {
        VcdOpenResult result;
        std::string path;
        std::string words;
    };
    // 3010 characters in all. The row using it expects the path back in full, so a path in these
    // sentences must not be cut at that length.
    const std::string longPath = "/" + std::string(3000, 'd') + "/move.vcd";
    // Only Problem::refused shows the system's reason. For inUse the errno EAGAIN stays out of the
    // words, and the process number decides between "process 4321" and "another process". Control
    // characters in a path come out escaped, as "two\nlines" does, which keeps the sentence on one
    // line.
    const Row rows[] = {
        {{Problem::refused, EACCES, 0}, "/root/move.vcd", "cannot record to /root/move.vcd: Permission denied"},
        {{Problem::refused, ENOSPC, 0},
         "two\nlines/x.vcd",
         "cannot record to two\\nlines/x.vcd: No space left on device"},
        {{Problem::noReader, 0, 0},
         "/tmp/pipe",
         "cannot record to /tmp/pipe: it is a FIFO that no program reads; start the program that reads it first, then "
         "Trevask"},
        {{Problem::inUse, EAGAIN, 4321},
         "same.vcd",
         "cannot record to same.vcd: process 4321 is recording to it (it holds the file's lock); end that recording "
         "first, or record to another file"},
        {{Problem::inUse, EAGAIN, 0},
         "same\x1b[2J.vcd",
         "cannot record to same\\e[2J.vcd: another process is recording to it (it holds the file's lock); end that "
         "recording first, or record to another file"},
        {{Problem::refused, ENAMETOOLONG, 0}, longPath, "cannot record to " + longPath + ": File name too long"},
    };
    for (const Row &row : rows) EXPECT_EQ(recordOpenRefusal(row.path, row.result), row.words) << row.path;

    // Here the sentence starts with a capital, as it stands by itself. The second path has two
    // newlines, so escaping just the first would not pass.
    const struct {
        PortReport::RecordingStopped stopped;
        std::string words;
    } stops[] = {
        {{"move.vcd", PortResult::refusedWith(ENOSPC)},
         "Recording to move.vcd stopped (No space left on device); stepping goes on, unrecorded"},
        {{"/tmp/a\nb\nc.vcd", PortResult::refusedWith(EPIPE)},
         "Recording to /tmp/a\\nb\\nc.vcd stopped (Broken pipe); stepping goes on, unrecorded"},
    };
    for (const auto &stop : stops) EXPECT_EQ(recordingStoppedWords(stop.stopped), stop.words) << stop.stopped.path;
}

// The last move's timing as the details view tells it.
TEST(MoveTimingWords, EachAxisThatTickedWithItsLatenessAndWhatItDidToTheMove) {
    // Stands in for a measured move. For n ticks the rows give n - 1 timed ones: 201 ticks have
    // 200 gaps between them, and the first tick has nothing before it to be late against.
    auto summary = [](std::size_t ticks, std::size_t timed, std::int64_t worstUs, std::int64_t p99Us,
                      std::int64_t firstToLastUs) {
        TickLateness::Summary s;
        s.ticks = ticks;
        s.timed = timed;
        // Given in microseconds and shown in milliseconds with one decimal: 420 becomes 0.4, 160
        // becomes 0.2 and 12,049 becomes 12.0.
        s.worstUs = worstUs;
        s.p99Us = p99Us;
        // Compared with the gaps times the planned interval, which is passed beside the summary in
        // milliseconds. 200 gaps of 10 ms plan 2,000,000 microseconds; 4000 more is 0.2 % longer.
        // For Y, 2 gaps of 20 ms plan 40,000, and 600 fewer is 1.5 % less. An exact match reads
        // "the time planned".
        s.firstToLastUs = firstToLastUs;
        return s;
    };
    // No ticks at all: an axis that did not move. It is left out of the sentence, and with both
    // axes like this there is no sentence.
    const TickLateness::Summary none;
    EXPECT_EQ(moveTimingWords(none, 0, none, 0), "");
    EXPECT_EQ(
        moveTimingWords(summary(201, 200, 420, 160, 200 * 10'000 + 4000), 10, none, 0),
        "Timing of the last move: X: 201 ticks, the worst 0.4 ms late, 99 % within 0.2 ms; from its first tick to "
        "its last it took 0.2 % longer than planned.");
    // One tick has no gap, so there is neither a lateness nor a duration to tell, and the words
    // stop after the count. It also checks the singular "tick".
    EXPECT_EQ(moveTimingWords(none, 0, summary(1, 0, 0, 0, 0), 10), "Timing of the last move: Y: 1 tick.");
    EXPECT_EQ(
        moveTimingWords(summary(11, 10, 12'049, 12'049, 10 * 14'000), 14, summary(3, 2, 0, 0, 2 * 20'000 - 600), 20),
        "Timing of the last move: X: 11 ticks, the worst 12.0 ms late, 99 % within 12.0 ms; from its first tick "
        "to its last it took the time planned. Y: 3 ticks, the worst 0.0 ms late, 99 % within 0.0 ms; from its "
        "first tick to its last it took 1.5 % less than planned.");
}

// --- The port line's summary ------------------------------------------------------

namespace {

// Gives the short forms of a situation's port line, the fullest first. STEP inversion is fixed at
// false, so the situations are compared without it.
std::vector<std::string> summariesOf(const PortSituation &s) {
    // The pin is passed only where the stop input has stopped the table, and 0 otherwise. The
    // whole line in the test below is built from the same three values; the two must stay alike,
    // or the summary and the line would describe different states.
    const StopInputFacts stop{s.stop, s.stop.chosen(), s.stopped ? s.stop.pin : 0};
    return portLineSummaries(s.base, s.report, false, stop);
}

} // namespace

// Each situation's line leads with what to do: in full with the port after
// it, then the brief advice with less and less of the port, the advice
// alone last; never a count, never a backtick, each way shorter than the one
// before.
TEST(PortWords, TheSummaryLeadsWithWhatToDoThenThePort) {
    for (const PortSituation &s : port_situations::all()) {
        // Adds the situation's name to every failure in this pass of the loop, which the checks
        // below do not print themselves.
        SCOPED_TRACE(s.name);
        const std::vector<std::string> ways = summariesOf(s);
        // ASSERT and not EXPECT, because front() and back() on an empty vector are undefined. It
        // ends the whole test, so later situations are not checked after such a failure.
        ASSERT_FALSE(ways.empty());
        EXPECT_EQ(ways.front(), s.full + " (" + s.port + ")");
        EXPECT_EQ(ways.back(), s.brief);
        for (std::size_t i = 0; i < ways.size(); ++i) {
            EXPECT_EQ(ways[i].find('`'), std::string::npos) << ways[i];
            // Catches a position such as "X 0, Y 0 steps". The leading space and the final s keep
            // advice about "step lines" from being taken for a count.
            EXPECT_EQ(ways[i].find(" steps"), std::string::npos) << ways[i];
            if (i > 0) {
                // Strictly shorter, so two equal ways in a row fail as well.
                EXPECT_LT(ways[i].size(), ways[i - 1].size()) << ways[i];
                // rfind from position 0 can only match at the very start, so this asks whether the
                // way begins with the brief advice. The first way is exempt, as it leads with the
                // full advice instead.
                EXPECT_EQ(ways[i].rfind(s.brief, 0), 0u) << ways[i];
            }
        }
        // A command the whole line gives is in the fullest way too.
        const std::string whole = portLineWords(s.base, s.report, false, {},
                                                stopInputWords({s.stop, s.stop.chosen(), s.stopped ? s.stop.pin : 0}));
        const std::size_t tick = whole.find('`');
        // Both conditions are needed: some whole lines hold no command, and for some situations
        // the full advice does not pass one on. Only the first command of the line is compared.
        if (tick != std::string::npos && s.full.find("sudo") != std::string::npos) {
            // Takes the text between the first two backticks. For `sudo modprobe ppdev` the second
            // backtick stands 20 places after the first, so the length is 20 - 1 = 19, the command
            // without its quotes. The quotes must go, since the summaries hold none.
            const std::string command = whole.substr(tick + 1, whole.find('`', tick + 1) - tick - 1);
            EXPECT_NE(ways.front().find(command), std::string::npos) << command;
        }
    }
}

// Where nothing is to be done the line names the port alone, as the whole
// line opens, and a ppdev port's shorter way drops the device's name.
TEST(PortWords, TheSummaryOfAWorkingPortNamesIt) {
    using port_situations::chosen;
    // Built by hand with no table position, as the summary shows no count and does not need one.
    PortReport option;
    option.route = PortRoute::simulatedByOption;
    option.simulated = true;
    // chosen here is the one from port_situations: the using declaration above hides this file's
    // own helper of the same name within the test.
    PortReport failingUntold = chosen(PortRoute::ppdev, "/dev/parport0", {}, {PortCode::kernelDrives});
    // Failing with no recorded reason. There is nothing to advise then, so the summary keeps
    // naming the port and only adds "(failing)".
    failingUntold.failing = true;
    // The ways are compared as a whole list, so their number and order count too, with the longest
    // first.
    struct Row {
        const char *name;
        std::uint16_t base;
        PortReport report;
        bool inverted;
        std::vector<std::string> ways;
    };
    // Only ppdev has a second way, because its device name is the one part that can go;
    // "(failing)" and "STEP inverted" stay in both. The row with the busy device expects no word
    // of it: direct I/O works there, and only the whole line tells why it was used.
    const Row rows[] = {
        {"ppdev",
         0x378,
         chosen(PortRoute::ppdev, "/dev/parport0", {}, {PortCode::kernelDrives}),
         false,
         {"Port 0x378: ppdev /dev/parport0", "Port 0x378: ppdev"}},
        {"ppdev inverted",
         0xD010,
         chosen(PortRoute::ppdev, "/dev/parport2", {}, {PortCode::kernelDrives}),
         true,
         {"Port 0xD010: ppdev /dev/parport2, STEP inverted", "Port 0xD010: ppdev, STEP inverted"}},
        {"failing, cause untold",
         0x378,
         failingUntold,
         false,
         {"Port 0x378: ppdev /dev/parport0 (failing)", "Port 0x378: ppdev (failing)"}},
        {"direct I/O past a busy device",
         0x378,
         chosen(PortRoute::directIo, "/dev/parport0", PortResult::refusedWith(EBUSY), {}),
         false,
         {"Port 0x378: direct I/O"}},
        {"--simulate", 0x268, option, true, {"Port 0x268: simulated (--simulate), STEP inverted"}},
    };
    // The empty last argument stands for a stop input with nothing to report, so no advice about
    // it can lead the line.
    for (const Row &row : rows)
        EXPECT_EQ(portLineSummaries(row.base, row.report, row.inverted, {}), row.ways) << row.name;
}
