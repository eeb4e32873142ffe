#pragma once
// TForm1: Trevask's only window. It owns every control and the three timers,
// and all of the controller's logic runs in its handlers, on the GUI thread,
// one at a time, over the one MotionState.
//
// The controls keep their component names as objectName ("Edit1", "Run",
// "GroupBox1", "ThreadedTimer3", ...), so tests and tools find them by name.
//
// Below the designed controls a status bar's line says what to do about the
// port for the current base address, where anything is to be done, and which
// backend drives it, "(failing)" once the port has refused an access: one
// line, shortened to the window's width, never cut (window/port_line.h).
// The whole of it, with the position ("table at X 5, Y -3 steps" on a
// simulated table, "sent X 5, Y -3 steps" counted from the words written to
// any other port), every piece of advice and the timers' scheduling, is in
// its tool tip and the details view.
// Its context menu sets the position shown for the current base to 0 (each
// base keeps its own zero), never while an axis runs: the drivers' count
// and the table go on as before, only the origin shown moves.
//
// Escape anywhere in the window, a menu or an arrow included, stops a move
// (FormKeyDown); so does Stop, beside Run, for an operator on the mouse: it
// is enabled exactly while an axis runs and takes the same path. The status
// display's tool tip names each status line.
//
// A stop input (the "Stop input" menu, `--stop-on`) stops a move as Escape
// does once its pin is at its stopping level: every axis tick reads the
// status register first, once, and the tick that finds the pin there writes
// nothing; nor does a tick already due after it, so every word written is
// one the move would have written and the counts stay exact. While the pin
// stays there Run starts nothing; the port line says which pin stopped the
// move, or holds the next one back. Without a stop input no tick reads the
// status and every word goes out as before.
//
// The window opens at its designed place where all of it fits on the
// screen it opens on; otherwise it is moved, never resized, until it does
// (window/screen_fit.h): as it is shown, and again at its first activation,
// once the window manager's frame round it is known.
//
// A window whose timers could not be made (no file descriptor or thread
// left) says so in startFailure() (a code; window/presenter.h words it) and
// must not be shown; its constructor never throws.
//
// Closing the window is final: its three timers stop for good, a tick
// already on its way is dropped, and nothing more reaches the port, whether
// or not the window object lives on.
//
// Thread safety: GUI thread only.

#include "controller/motion_state.h"
#include "controller/port_io.h"
#include "timer/threaded_timer.h"
#include "window/form_start_failure.h"
#include "window/pin_view.h"
#include "window/port_details.h"
#include "window/up_down.h"
#include "window/value_display.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>

#include "controller/step_position.h"
#include "controller/stop_input.h"

#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QActionGroup;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QPushButton;
class QRadioButton;
class QWindow;
class PortLine;

class TForm1 : public QMainWindow {
    Q_OBJECT

public:
    // `port` carries every data write and status read; main() passes the
    // automatic choice, tests a recording port.
    explicit TForm1(std::unique_ptr<PortBackend> port, QWidget *parent = nullptr);
    ~TForm1() override; // stops the timers first: nothing is written afterwards

    QLineEdit *Edit1;
    QLineEdit *Edit2;
    QPushButton *Run;
    TThreadedTimer *ThreadedTimer1;
    TThreadedTimer *ThreadedTimer2;
    QGroupBox *GroupBox1;
    QRadioButton *RadioButton1;
    QRadioButton *RadioButton2;
    QGroupBox *GroupBox2;
    QRadioButton *RadioButton3;
    QRadioButton *RadioButton4;
    QLabel *Label1;
    QLabel *Label2;
    QLabel *Label3;
    QLabel *Label4;
    QLabel *Label5;
    QLabel *Label6;
    QMenuBar *MainMenu1;
    QMenu *setting1;
    QAction *N3781;
    QAction *N3BC1;
    QAction *N2781;
    QAction *N2681;
    TUpDown *UpDown1;
    TUpDown *UpDown2;
    QMenu *SpeedSetting1;
    QAction *high1;
    QAction *medium1;
    QAction *slow1;
    QLabel *Label7;
    QLabel *Label8;
    TThreadedTimer *ThreadedTimer3;
    // Added after the designed menus: "none" and each status input at each
    // level, the chosen one checked.
    QMenu *StopInput1;
    // Added beside the designed controls, in the space right of Run.
    QPushButton *Stop;
    // Added below the designed client area, above the status bar: where the
    // table is on the port in use, in steps (the port line's counts, in
    // figures as large as the interval displays'), and the button that
    // sets it to 0 (the port line's context menu item), disabled while an
    // axis runs.
    FigureLabel *XPosition;
    FigureLabel *YPosition;
    QPushButton *ZeroPosition;
    // "Port details": the port's whole state in plain words (window/
    // port_details.h), from the menu bar's View menu, Ctrl+I, or Return or
    // Space on the focused port line.
    QMenu *View1;
    QAction *PortDetails1;
    PortDetails *portDetails() const { return details_; }
    void openPortDetails();
    // "Pins" (View menu, Ctrl+L): every pin with its signal and level
    // (window/pin_view.h), live while it is open.
    QAction *Pins1;
    PinView *pinView() const { return pins_; }
    void openPinView();
    // "Check this port with a loopback plug...", in the View menu: usable
    // only at rest. It asks first (the check writes test patterns to the
    // data lines, so the drivers must be unplugged), then runs the check of
    // ports/loopback_check.h on the current base and shows its report in a
    // message box. The port is left with the word last sent to it.
    QAction *CheckLoopback1;
    void checkLoopbackPlug();

    void RunClick(QObject *Sender);
    void outPort(std::uint16_t port, std::uint16_t value);
    void inPort(std::uint16_t port);
    void FormCreate(QObject *Sender);
    void ThreadedTimer1Timer(QObject *Sender);
    void ThreadedTimer2Timer(QObject *Sender);
    void RadioButton1Click(QObject *Sender);
    void RadioButton3Click(QObject *Sender);
    void RadioButton2Click(QObject *Sender);
    void RadioButton4Click(QObject *Sender);
    void N3781Click(QObject *Sender);
    void N3BC1Click(QObject *Sender);
    void N2781Click(QObject *Sender);
    void N2681Click(QObject *Sender);
    // An item after the four: a port the kernel drives at `base` (a card's).
    void KernelPortClick(QObject *Sender, std::uint16_t base);
    void UpDown1Click(QObject *Sender, TUDBtnType Button);
    void UpDown2Click(QObject *Sender, TUDBtnType Button);
    void high1Click(QObject *Sender);
    void medium1Click(QObject *Sender);
    void Low1Click(QObject *Sender);
    void ThreadedTimer3Timer(QObject *Sender);
    // Escape stops both axes (a tick already due may still come); any other
    // key, or Escape while no axis is running, changes nothing.
    void FormKeyDown(QObject *Sender, int Key);
    // Stop's click: Escape, as FormKeyDown takes it.
    void StopClick(QObject *Sender);

    // The port line of the status bar, refreshed with every status poll and
    // every port choice.
    QLabel *portLine() const;
    // Its tool tip as the pointer resting on the line shows it (made then,
    // from the last poll's facts).
    QString portLineTip() const;
    void refreshPortLine();
    // The port line's context menu item that zeroes the position shown for
    // the current base; disabled while an axis runs.
    QAction *zeroPositionAction() const { return zeroPosition_; }
    // The position of the current base shown from now on as X 0, Y 0; does
    // nothing while an axis runs.
    void zeroPosition();

    // For drivers that step as their STEP pin rises (pin to STEP+, STEP- to
    // ground): the STEP bits of every word go out inverted, DIR untouched,
    // so each step entered is one rising edge and an idle axis gets none.
    // The controller's fields and words stay as they are; only the port
    // sees the inversion, and the position count and a simulated table
    // judge by the rising edge. Call before the window is shown.
    void setStepInverted(bool inverted);

    // The base the reset selects: 0x378 unless `--port` chose another, one
    // of the four or a base the kernel drives. Call before the window is
    // shown.
    void setResetBase(std::uint16_t base);

    // Where the "Port setting" menu reads the kernel's ports each time it
    // opens, to list those beyond the four after them: the kernel's
    // /proc/sys/dev/parport unless a test says otherwise. Reading only;
    // nothing is opened.
    void setKernelPortListing(std::string procDir);

    // The input that stops a move (window/main_window.h's opening), as the
    // "Stop input" menu shows and sets it; no stop input unless chosen. A
    // pin that is no status input chooses none.
    void setStopInput(StopInput input);
    StopInput stopInput() const { return stopInput_; }
    // The pin that stopped the last move, until the next Run starts one; 0
    // if none did.
    int stoppedByPin() const { return stoppedByPin_; }

    // Empty when the window was made whole; otherwise which timer could not
    // be made, and why.
    const FormStartFailure &startFailure() const { return startFailure_; }

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void buildControls();
    void buildMenus();
    void buildStopInputMenu();
    bool buildTimers();
    void bindEvents();
    void buildStatusBar();
    void buildPositionReadout();
    void showPosition(std::int64_t x, std::int64_t y);
    std::int64_t xShown_ = 0, yShown_ = 0;
    PortDetails *details_ = nullptr;
    PinView *pins_ = nullptr;
    bool pinInputsChangeable_ = false; // as the pin view was last told
    void refreshPinView(std::uint16_t base, std::uint16_t dataWord);
    // The last move's timing in words (presenter.h). Made when next asked
    // for (the details view, the next Run), not as the move ends: that is
    // inside the last tick's handler, which allocates nothing.
    std::string moveTiming_;
    bool moving_ = false;
    bool moveTimingStale_ = false;
    void takeMoveTiming();
    void refreshPortDetails();
    void nameForScreenReaders();
    void refreshStatusTip();
    bool withinThisWindow(QObject *object) const;
    void onFocusWindowChanged(QWindow *focusWindow);
    // Stop usable exactly while an axis runs; called wherever an axis timer
    // starts or stops.
    void refreshMoveControls();
    // Esc's stop, for every way of stopping: both timers off, the groups
    // usable, the counts and labels kept for the next Run.
    void stopBothAxes();
    // On the tick path, before the tick writes: whether the tick must write
    // nothing, the move having been stopped by the stop input (now, by this
    // tick's one status read, or before it). Allocates nothing until it
    // stops the move.
    bool stopInputStops();
    // One status read at the base in use: whether the stop input is at its
    // stopping level; false without a stop input, and then nothing is read.
    bool stopInputActiveNow();
    StopInput stopInput_;
    int stoppedByPin_ = 0;
    bool statusRead_ = false; // motionState.inData holds a byte read, not the program's start's 0
    // Owns the Stop input menu's items, outside the window's object tree:
    // the window's own actions stay the designed menus' and the port line's,
    // none of which is ever checked.
    std::unique_ptr<QActionGroup> stopInputItems_;
    void keepOnScreen();
    bool placedOnce_ = false;
    // Keys that press a button (Space, Return, Enter), aimed at a control of
    // the client area within a double-click's time of a move being stopped
    // or ending while Stop had the focus: the second press of a double
    // press, which Stop (greyed by the first) no longer takes.
    bool isSecondPressAfterStop(QObject *watched, const QEvent *event) const;
    QElapsedTimer stoppedAt_;
    // The focus as it was before a menu was opened from the keyboard or
    // the mouse, given back when Escape closes the menu.
    QPointer<QWidget> focusBeforeMenu_;
    void listKernelPorts();
    // Asks the port for the current base again (PortBackend::tryAgain), as
    // a Run or a choice in the "Port setting" menu does; never while an axis
    // runs.
    void tryThePortAgain();

    std::unique_ptr<PortBackend> port_;
    PortLine *portLine_ = nullptr; // owned by the window, as its label is
    // What the window has written to each base, as the drivers count it.
    PortPositions sent_;
    // Per base, in the order of port::kKnownBases: the position, as the port
    // line would show it, that the operator set to 0.
    struct Origin {
        std::int64_t x = 0, y = 0;
    };
    std::array<Origin, std::size(port::kKnownBases)> origins_{};
    Origin *originOf(std::uint16_t base);
    QAction *zeroPosition_ = nullptr;
    StepEdge stepEdge_ = StepEdge::falling;
    std::uint16_t stepInversion_ = 0; // XOR-ed into every word on its way out
    FormStartFailure startFailure_;
    std::uint16_t resetBase_ = port::kBase378;
    std::string kernelPortListing_ = "/proc/sys/dev/parport";
    std::vector<QAction *> kernelPortItems_; // the separator and the items after the four
    // Activation as the program's own forms see it: the first activation
    // resets, later ones only when focus comes back from another of our
    // windows (never when the user merely switches applications).
    bool activatedOnce_ = false;
    bool otherFormWasActive_ = false;
    // The status byte the display and its tool tip show; -1 before the
    // first poll.
    int statusShown_ = -1;
    int statusTipShown_ = -1;
};
