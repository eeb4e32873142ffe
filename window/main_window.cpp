#include "window/main_window.h"

#include "controller/axis_stepping.h"
#include "controller/move_planner.h"
#include "controller/status_monitor.h"
#include "ports/loopback_check.h"
#include "timer/threaded_timer.h"
#include "window/port_line.h"
#include "window/presenter.h"
#include "window/screen_fit.h"
#include "window/value_display.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStatusBar>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QWindow>

#include <cmath>

namespace {

// The window as designed at 96 pixels per inch: outer position, and the
// client area below the menu bar that the controls are placed in.
constexpr int kLeft = 224;
constexpr int kTop = 107;
constexpr int kClientWidth = 370;
constexpr int kClientHeight = 296;

// The designed face: 8-point sans (11 px); the timer displays 16 px bold.
constexpr int kFontPixels = 11;
constexpr int kDisplayFontPixels = 16;
// The position readout's figures: larger than the displays', to be read
// from the machine, and small enough that the row keeps to the designed
// width (a count of six digits and its sign).
constexpr int kReadoutFontPixels = 18;
const QColor kFuchsia(0xFF, 0x00, 0xFF);
const QColor kAqua(0x00, 0xFF, 0xFF);

QFont designFont(int pixels, bool bold = false) {
    QFont font;
    // Narrow faces first: the layout was drawn for a narrow 8-point font, and
    // the captions must fit the designed places.
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                      QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("DejaVu Sans")});
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

template <typename W>
W *place(W *widget, const char *name, int left, int top, int width, int height) {
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(left, top, width, height);
    return widget;
}

// A label that sizes itself to its text, within limits.
QLabel *makeLabel(QWidget *parent, const char *name, const QString &text, int left, int top, int width, int height) {
    auto *label = place(new QLabel(text, parent), name, left, top, width, height);
    label->adjustSize();
    return label;
}

// WCAG's relative luminance of an sRGB colour, 0 (black) to 1 (white).
double luminance(const QColor &colour) {
    auto linear = [](double channel) {
        return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

// Black or white, whichever stands out more from `box`: a box of a fixed
// colour keeps it under every desktop palette, so its text cannot take the
// palette's text colour (light on a dark desktop: 1.05:1 on aqua).
QColor textColourOn(const QColor &box) {
    const double l = luminance(box);
    const double onBlack = (l + 0.05) / 0.05;
    const double onWhite = 1.05 / (l + 0.05);
    return onBlack >= onWhite ? QColor(Qt::black) : QColor(Qt::white);
}

void fillBackground(QLabel *label, const QColor &colour) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, colour);
    palette.setColor(QPalette::WindowText, textColourOn(colour));
    label->setPalette(palette);
    label->setAutoFillBackground(true);
}

} // namespace

TForm1::TForm1(std::unique_ptr<PortBackend> port, QWidget *parent) : QMainWindow(parent), port_(std::move(port)) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Trevask"));
    setFont(designFont(kFontPixels));
    // The timers are created with the window, so their first wait of a
    // second begins now; the status poll thus comes about a second later.
    const bool timersMade = buildTimers();
    buildControls();
    buildMenus();
    buildStatusBar();
    buildPositionReadout();
    nameForScreenReaders();
    // Without its timers the window is never shown, so nothing is bound.
    if (timersMade) bindEvents();

    // A fixed-layout window: the controls sit where they were designed.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    move(kLeft, kTop);
}

TForm1::~TForm1() {
    if (qApp != nullptr) qApp->removeEventFilter(this);
    // Join the timers' workers before anything else goes, so no tick runs on
    // a half-destroyed window and nothing more reaches the port.
    delete ThreadedTimer1;
    delete ThreadedTimer2;
    delete ThreadedTimer3;
}

bool TForm1::buildTimers() {
    // A timer needs a file descriptor and a thread; either may have run out.
    // The ones not made stay null, and the destructor deletes only the rest.
    ThreadedTimer1 = ThreadedTimer2 = ThreadedTimer3 = nullptr;
    using Timer = FormStartFailure::Timer;
    struct Made {
        TThreadedTimer *&timer;
        Timer which;
    };
    for (const Made &made : {Made{ThreadedTimer1, Timer::XAxis}, Made{ThreadedTimer2, Timer::YAxis},
                             Made{ThreadedTimer3, Timer::StatusPoll}}) {
        TimerStartFailure failure;
        made.timer = TThreadedTimer::create(this, failure).release(); // owned by the window
        if (made.timer == nullptr) {
            startFailure_ = {made.which, failure};
            return false;
        }
    }
    ThreadedTimer1->setObjectName(QStringLiteral("ThreadedTimer1"));
    ThreadedTimer2->setObjectName(QStringLiteral("ThreadedTimer2"));
    ThreadedTimer3->setObjectName(QStringLiteral("ThreadedTimer3"));
    for (TThreadedTimer *axis : {ThreadedTimer1, ThreadedTimer2}) {
        axis->setEnabled(false);
        axis->setInterval(1);
        axis->setThreadPriority(tpHighest);
    }
    ThreadedTimer3->setInterval(200);
    ThreadedTimer3->setThreadPriority(tpNormal);
    return true;
}

void TForm1::buildControls() {
    // The designed client area, of its designed size, and under it the
    // position readout (buildPositionReadout).
    auto *console = new QWidget(this);
    console->setObjectName(QStringLiteral("Console"));
    auto *stack = new QVBoxLayout(console);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    auto *client = new QWidget(console);
    client->setObjectName(QStringLiteral("ClientArea"));
    client->setFixedSize(kClientWidth, kClientHeight);
    stack->addWidget(client);
    setCentralWidget(console);

    Label3 = makeLabel(client, "Label3", QStringLiteral("X motion input"), 32, 50, 67, 13);
    Edit1 = place(new QLineEdit(QStringLiteral("0"), client), "Edit1", 104, 48, 65, 21);
    UpDown1 = place(new TUpDown(client), "UpDown1", 176, 48, 16, 24);
    Label4 = makeLabel(client, "Label4", QStringLiteral("Y motion input"), 32, 92, 67, 13);
    Edit2 = place(new QLineEdit(QStringLiteral("0"), client), "Edit2", 104, 88, 65, 21);
    UpDown2 = place(new TUpDown(client), "UpDown2", 176, 88, 16, 24);
    for (QLineEdit *edit : {Edit1, Edit2}) edit->setReadOnly(true);
    for (TUpDown *upDown : {UpDown1, UpDown2}) {
        upDown->setRange(0, 1000);
        upDown->setPosition(0);
    }

    Run = place(new QPushButton(QStringLiteral("Run"), client), "Run", 104, 136, 75, 25);
    Run->setToolTip(QStringLiteral("Start a move with the counts shown. Esc stops both axes."));
    // In the gap between Run and the Y timer's caption, so every designed
    // control keeps its place and the client area its size.
    Stop = place(new QPushButton(QStringLiteral("Stop"), client), "Stop", 184, 136, 64, 25);
    Stop->setToolTip(QStringLiteral("Stop both axes, as Esc does. The counts and directions stay for the next Run."));
    Stop->setEnabled(false);

    Label1 = place(new QLabel(QStringLiteral("0"), client), "Label1", 256, 32, 60, 20);
    Label5 = makeLabel(client, "Label5", QStringLiteral("X timer"), 272, 58, 32, 13);
    Label2 = place(new QLabel(QStringLiteral("0"), client), "Label2", 256, 104, 60, 20);
    Label6 = makeLabel(client, "Label6", QStringLiteral("Y timer"), 272, 131, 32, 13);
    for (QLabel *display : {Label1, Label2}) {
        display->setFont(designFont(kDisplayFontPixels, true));
        fillBackground(display, kFuchsia);
        display->setMinimumSize(60, 20);
        display->setMaximumSize(100, 30);
        display->adjustSize();
    }

    GroupBox1 = place(new QGroupBox(QStringLiteral("X direction setting"), client), "GroupBox1", 16, 192, 97, 89);
    RadioButton1 = place(new QRadioButton(QStringLiteral("X cw"), GroupBox1), "RadioButton1", 8, 24, 57, 17);
    RadioButton2 = place(new QRadioButton(QStringLiteral("X ccw"), GroupBox1), "RadioButton2", 8, 56, 65, 17);
    GroupBox2 = place(new QGroupBox(QStringLiteral("Y direction setting"), client), "GroupBox2", 128, 192, 97, 89);
    RadioButton3 = place(new QRadioButton(QStringLiteral("Y cw"), GroupBox2), "RadioButton3", 16, 24, 57, 17);
    RadioButton4 = place(new QRadioButton(QStringLiteral("Y ccw"), GroupBox2), "RadioButton4", 16, 56, 57, 17);

    Label7 = place(new QLabel(client), "Label7", 272, 248, 60, 16);
    Label7->setAlignment(Qt::AlignCenter);
    fillBackground(Label7, kAqua);
    Label7->setMinimumSize(60, 16);
    Label7->setMaximumSize(150, 20);
    Label8 = makeLabel(client, "Label8", QStringLiteral("input data (status port)"), 256, 272, 105, 13);

    setTabOrder(Edit1, Edit2);
    setTabOrder(Edit2, Run);
    setTabOrder(Run, Stop);
    setTabOrder(Stop, RadioButton1);
    setTabOrder(RadioButton1, RadioButton2);
    setTabOrder(RadioButton2, RadioButton3);
    setTabOrder(RadioButton3, RadioButton4);
    setTabOrder(RadioButton4, UpDown1);
    setTabOrder(UpDown1, UpDown2);
}

void TForm1::buildMenus() {
    MainMenu1 = menuBar();
    MainMenu1->setObjectName(QStringLiteral("MainMenu1"));
    auto item = [](QMenu *menu, const char *name, const char *caption) {
        QAction *action = menu->addAction(QString::fromUtf8(caption));
        action->setObjectName(QString::fromLatin1(name));
        return action;
    };
    // Alt+P and Alt+S open them; the captions read as before, the letter
    // underlined.
    setting1 = MainMenu1->addMenu(QStringLiteral("&Port setting"));
    setting1->setObjectName(QStringLiteral("setting1"));
    N3781 = item(setting1, "N3781", "378");
    N3BC1 = item(setting1, "N3BC1", "3BC");
    N2781 = item(setting1, "N2781", "278");
    N2681 = item(setting1, "N2681", "268");
    SpeedSetting1 = MainMenu1->addMenu(QStringLiteral("&Speed Setting"));
    SpeedSetting1->setObjectName(QStringLiteral("SpeedSetting1"));
    high1 = item(SpeedSetting1, "high1", "high");
    medium1 = item(SpeedSetting1, "medium1", "medium");
    slow1 = item(SpeedSetting1, "slow1", "slow");
    buildStopInputMenu();
    // Beside the two designed menus, which keep their items as they are.
    View1 = MainMenu1->addMenu(QStringLiteral("&View"));
    View1->setObjectName(QStringLiteral("View1"));
    PortDetails1 = item(View1, "PortDetails1", "Port &details\u2026");
    PortDetails1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_I));
    PortDetails1->setShortcutContext(Qt::WindowShortcut);
    addAction(PortDetails1); // the shortcut acts while the menu is closed
    details_ = new PortDetails(this);
    Pins1 = item(View1, "Pins1", "&Pins\u2026");
    Pins1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    Pins1->setShortcutContext(Qt::WindowShortcut);
    addAction(Pins1);
    pins_ = new PinView(this);
    // Apart from the views: it writes to the port.
    View1->addSeparator();
    CheckLoopback1 = item(View1, "CheckLoopback1", "Check this port with a &loopback plug\u2026");
}

namespace {
// A stop input as one number, for a menu item's data: 0 for none.
int stopInputKey(StopInput input) { return input.chosen() ? input.pin * 2 + (input.level == PinLevel::high) : 0; }
StopInput stopInputOfKey(int key) {
    return key == 0 ? StopInput{} : StopInput{key / 2, key % 2 != 0 ? PinLevel::high : PinLevel::low};
}
} // namespace

void TForm1::buildStopInputMenu() {
    // Alt+T: S is Speed Setting's.
    StopInput1 = MainMenu1->addMenu(QStringLiteral("S&top input"));
    StopInput1->setObjectName(QStringLiteral("StopInput1"));
    stopInputItems_ = std::make_unique<QActionGroup>(nullptr);
    stopInputItems_->setExclusive(true);
    auto item = [this](StopInput input, const QString &name) {
        auto *action = new QAction(QString::fromStdString(stopInputMenuText(input)), stopInputItems_.get());
        action->setObjectName(name);
        action->setCheckable(true);
        action->setData(QVariant::fromValue(stopInputKey(input)));
        StopInput1->addAction(action);
        return action;
    };
    item(StopInput{}, QStringLiteral("StopNone"))->setChecked(true);
    StopInput1->addSeparator();
    // In pin order, as the connector has them.
    for (const int pin : {10, 11, 12, 13, 15})
        for (const PinLevel level : {PinLevel::low, PinLevel::high})
            item(StopInput{pin, level},
                 QStringLiteral("StopPin%1%2")
                     .arg(pin)
                     .arg(level == PinLevel::high ? QStringLiteral("High") : QStringLiteral("Low")));
}

void TForm1::setStopInput(StopInput input) {
    stopInput_ = isStopPin(input.pin) ? input : StopInput{};
    for (QAction *action : stopInputItems_->actions()) {
        const bool chosen = action->data().toInt() == stopInputKey(stopInput_);
        if (action->isChecked() != chosen) action->setChecked(chosen);
    }
    refreshPortLine();
}

void TForm1::bindEvents() {
    ThreadedTimer1->setOnTimer([this](QObject *sender) { ThreadedTimer1Timer(sender); });
    ThreadedTimer2->setOnTimer([this](QObject *sender) { ThreadedTimer2Timer(sender); });
    ThreadedTimer3->setOnTimer([this](QObject *sender) {
        ThreadedTimer3Timer(sender);
        refreshStatusTip();
        refreshPortLine();
    });

    connect(Run, &QPushButton::clicked, this, [this] { RunClick(Run); });
    connect(Stop, &QPushButton::clicked, this, [this] { StopClick(Stop); });
    connect(UpDown1, &TUpDown::Click, this, [this](TUDBtnType button) { UpDown1Click(UpDown1, button); });
    connect(UpDown2, &TUpDown::Click, this, [this](TUDBtnType button) { UpDown2Click(UpDown2, button); });

    // A radio button's handler runs when it becomes selected, never when the
    // selected one is clicked again.
    auto onSelected = [this](QRadioButton *button, void (TForm1::*handler)(QObject *)) {
        connect(button, &QRadioButton::toggled, this, [this, button, handler](bool checked) {
            if (checked) (this->*handler)(button);
        });
    };
    onSelected(RadioButton1, &TForm1::RadioButton1Click);
    onSelected(RadioButton2, &TForm1::RadioButton2Click);
    onSelected(RadioButton3, &TForm1::RadioButton3Click);
    onSelected(RadioButton4, &TForm1::RadioButton4Click);

    // Every choice shows on the port line's tool tip (the port, the speed
    // setting, which the menus do not mark), so the line follows at once.
    auto onChosen = [this](QAction *action, void (TForm1::*handler)(QObject *)) {
        connect(action, &QAction::triggered, this, [this, action, handler] {
            (this->*handler)(action);
            refreshPortLine();
        });
    };
    // A port chosen, even the one in use, is asked for again: the program
    // that held it may have let go.
    auto onPortChosen = [this](QAction *action, void (TForm1::*handler)(QObject *)) {
        connect(action, &QAction::triggered, this, [this, action, handler] {
            (this->*handler)(action);
            tryThePortAgain();
            refreshPortLine();
        });
    };
    onPortChosen(N3781, &TForm1::N3781Click);
    onPortChosen(N3BC1, &TForm1::N3BC1Click);
    onPortChosen(N2781, &TForm1::N2781Click);
    onPortChosen(N2681, &TForm1::N2681Click);
    // Read as the menu opens, so a port the kernel found after the start
    // (modprobe parport_pc) is there.
    connect(setting1, &QMenu::aboutToShow, this, &TForm1::listKernelPorts);
    for (QAction *action : stopInputItems_->actions())
        connect(action, &QAction::triggered, this,
                [this, action] { setStopInput(stopInputOfKey(action->data().toInt())); });
    // Where Escape gives the focus back to once a menu closes.
    for (QMenu *menu : {setting1, SpeedSetting1, StopInput1})
        connect(menu, &QMenu::aboutToShow, this, [this] {
            QWidget *focus = QApplication::focusWidget();
            if (focus != nullptr && focus != MainMenu1 && qobject_cast<QMenu *>(focus) == nullptr)
                focusBeforeMenu_ = focus;
        });
    onChosen(high1, &TForm1::high1Click);
    onChosen(medium1, &TForm1::medium1Click);
    onChosen(slow1, &TForm1::Low1Click);
    connect(PortDetails1, &QAction::triggered, this, &TForm1::openPortDetails);
    connect(Pins1, &QAction::triggered, this, &TForm1::openPinView);
    connect(CheckLoopback1, &QAction::triggered, this, &TForm1::checkLoopbackPlug);

    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, &TForm1::onFocusWindowChanged);

    // Escape is seen before any control or menu of the window takes it: an
    // open menu or the menu bar would otherwise keep it for itself.
    qApp->installEventFilter(this);
}

void TForm1::listKernelPorts() {
    for (QAction *item : kernelPortItems_) delete item;
    kernelPortItems_.clear();
    const std::vector<ParportDevice> beyond = kernelPortsBeyondKnownBases(listParports(kernelPortListing_));
    if (beyond.empty()) return;
    kernelPortItems_.push_back(setting1->addSeparator());
    for (const ParportDevice &device : beyond) {
        QAction *action = setting1->addAction(QString::fromStdString(kernelPortMenuText(device)));
        action->setObjectName(QStringLiteral("KernelPort") +
                              QStringLiteral("%1").arg(device.base, 4, 16, QLatin1Char('0')).toUpper());
        const std::uint16_t base = device.base;
        connect(action, &QAction::triggered, this, [this, action, base] {
            KernelPortClick(action, base);
            tryThePortAgain();
            refreshPortLine();
        });
        kernelPortItems_.push_back(action);
    }
}

void TForm1::setKernelPortListing(std::string procDir) { kernelPortListing_ = std::move(procDir); }

void TForm1::buildStatusBar() {
    portLine_ = new PortLine(this);
    // A window without its timers (never shown) has no scheduling to tell.
    if (startFailure_.empty())
        portLine_->setTimers([this] {
            return PortLineTimers{ThreadedTimer1->scheduling(), ThreadedTimer3->scheduling()};
        });
    statusBar()->addWidget(portLine_->label(), 1);
    statusBar()->setSizeGripEnabled(false);

    zeroPosition_ = new QAction(QStringLiteral("Set this port's position to 0"), this);
    zeroPosition_->setObjectName(QStringLiteral("ZeroPosition"));
    connect(zeroPosition_, &QAction::triggered, this, [this] { zeroPosition(); });
    portLine_->label()->addAction(zeroPosition_);
    portLine_->label()->setContextMenuPolicy(Qt::ActionsContextMenu);
    // Reached by Tab, the last in the window; Return or Space opens the
    // details, which hold the whole line.
    portLine_->label()->setFocusPolicy(Qt::TabFocus);
    setTabOrder(UpDown2, portLine_->label());
    portLine_->label()->installEventFilter(this);
}

void TForm1::buildPositionReadout() {
    // A row of its own under the client area, which keeps its designed size.
    auto *row = new QWidget(centralWidget());
    row->setObjectName(QStringLiteral("PositionReadout"));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(6, 2, 6, 2);
    layout->setSpacing(4);
    auto number = [&](const char *name, const char *caption) {
        auto *label = new QLabel(QString::fromLatin1(caption), row);
        layout->addWidget(label);
        auto *value = new FigureLabel(row);
        value->setText(QStringLiteral("0"));
        value->setObjectName(QString::fromLatin1(name));
        // Larger than the interval displays' figures, and wide enough for a
        // count of six digits and its sign without the row moving.
        value->setFont(designFont(kReadoutFontPixels, true));
        const QFontMetrics metrics(value->font());
        value->setFixedSize(metrics.horizontalAdvance(QStringLiteral("-000000")) + 4, metrics.height() + 4);
        label->setBuddy(value);
        layout->addWidget(value);
        layout->addSpacing(6);
        return value;
    };
    XPosition = number("XPosition", "X position");
    YPosition = number("YPosition", "Y position");
    layout->addStretch(1);
    ZeroPosition = new QPushButton(QStringLiteral("Set to &0"), row);
    ZeroPosition->setObjectName(QStringLiteral("ZeroPosition"));
    ZeroPosition->setToolTip(QStringLiteral("Count the table's position on this port from 0 here (Alt+0). "
                                            "Not while an axis runs."));
    layout->addWidget(ZeroPosition);
    centralWidget()->layout()->addWidget(row);
    connect(ZeroPosition, &QPushButton::clicked, this, [this] { zeroPosition(); });
    // With the other buttons that act, after Stop: the designed controls
    // keep their order around it.
    setTabOrder(Stop, ZeroPosition);
    setTabOrder(ZeroPosition, RadioButton1);
}

void TForm1::showPosition(std::int64_t x, std::int64_t y) {
    // Redrawn only as a count changes: the poll comes five times a second,
    // and an axis tick due meanwhile waits for it.
    if (x != xShown_) {
        xShown_ = x;
        XPosition->setText(QString::number(x));
    }
    if (y != yShown_) {
        yShown_ = y;
        YPosition->setText(QString::number(y));
    }
}

void TForm1::nameForScreenReaders() {
    // What these show is a value under their fixed name; said before they
    // are named, as naming makes their accessible interface.
    for (QLabel *display : {Label1, Label2, Label7}) exposeTextAsValue(display);
    exposeTextAsValue(portLine_->label());
    struct Name {
        QWidget *widget;
        const char *name;
    };
    for (const Name &n : {
             Name{Edit1, "X step count"},
             Name{UpDown1, "X count arrows"},
             Name{UpDown1->upArrow(), "X count up"},
             Name{UpDown1->downArrow(), "X count down"},
             Name{Edit2, "Y step count"},
             Name{UpDown2, "Y count arrows"},
             Name{UpDown2->upArrow(), "Y count up"},
             Name{UpDown2->downArrow(), "Y count down"},
             Name{Run, "Run"},
             Name{Stop, "Stop"},
             Name{Label1, "X tick interval, ms"},
             Name{Label2, "Y tick interval, ms"},
             Name{GroupBox1, "X direction setting"},
             Name{GroupBox2, "Y direction setting"},
             Name{RadioButton1, "X clockwise"},
             Name{RadioButton2, "X counter-clockwise"},
             Name{RadioButton3, "Y clockwise"},
             Name{RadioButton4, "Y counter-clockwise"},
             Name{Label7, "status register"},
             Name{XPosition, "X position"},
             Name{YPosition, "Y position"},
             Name{ZeroPosition, "Set position to 0"},
             Name{MainMenu1, "menu bar"},
             Name{setting1, "Port setting"},
             Name{SpeedSetting1, "Speed Setting"},
             Name{View1, "View"},
             Name{StopInput1, "Stop input"},
             Name{portLine_->label(), "port in use"},
         })
        n.widget->setAccessibleName(QString::fromLatin1(n.name));
    Label7->setToolTip(QStringLiteral("The status register, read five times a second"));
}

bool TForm1::withinThisWindow(QObject *object) const {
    // A menu is a popup of its own, whose parent chain leads back here.
    for (auto *widget = qobject_cast<QWidget *>(object); widget != nullptr; widget = widget->parentWidget())
        if (widget == this) return true;
    return false;
}

namespace {

bool pressesAButton(int key) {
    return key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Select;
}

} // namespace

bool TForm1::isSecondPressAfterStop(QObject *watched, const QEvent *e) const {
    if (e->type() != QEvent::KeyPress && e->type() != QEvent::KeyRelease) return false;
    if (!pressesAButton(static_cast<const QKeyEvent *>(e)->key())) return false;
    if (!stoppedAt_.isValid() || stoppedAt_.elapsed() >= QApplication::doubleClickInterval()) return false;
    auto *widget = qobject_cast<QWidget *>(watched);
    return widget != nullptr && centralWidget() != nullptr && centralWidget()->isAncestorOf(widget);
}

bool TForm1::eventFilter(QObject *watched, QEvent *e) {
    // A double press on Stop: the first stops the move and greys Stop, the
    // focus moves on, and the second would press whatever has it (select a
    // direction, start the move again). It is taken here and does nothing.
    if (isSecondPressAfterStop(watched, e)) return true;
    if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(e)->key() == Qt::Key_F10 &&
        static_cast<QKeyEvent *>(e)->modifiers() == Qt::NoModifier && withinThisWindow(watched) &&
        QApplication::activePopupWidget() == nullptr) {
        // The menu bar from the keyboard, as desktops have it: its first
        // menu opens, its title drawn highlighted.
        focusBeforeMenu_ = QApplication::focusWidget();
        MainMenu1->setActiveAction(setting1->menuAction());
        return true;
    }
    if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(e)->key() == Qt::Key_Escape &&
        qobject_cast<QMenu *>(watched) != nullptr && withinThisWindow(watched)) {
        // The menu closes, and Qt leaves the menu bar holding the focus
        // without showing it, so that the next Return opens a menu instead
        // of pressing Run. Once the menu is gone the bar is left, and the
        // focus goes back to where it was before the menu opened.
        QTimer::singleShot(0, this, [this] {
            if (QApplication::activePopupWidget() != nullptr) return; // a submenu closed, its parent still open
            if (MainMenu1->hasFocus()) {
                QKeyEvent leave(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QCoreApplication::sendEvent(MainMenu1, &leave);
            }
            // Stop greyed meanwhile (the Escape stopped the move): Run, beside
            // it, as when Stop greys under the focus.
            QWidget *back = focusBeforeMenu_ == Stop && !Stop->isEnabled() ? Run : focusBeforeMenu_.data();
            if (back != nullptr && back->isEnabled() && !back->hasFocus()) back->setFocus(Qt::PopupFocusReason);
        });
    }
    if (e->type() == QEvent::KeyPress && watched == portLine_->label()) {
        const auto *key = static_cast<QKeyEvent *>(e);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Space) {
            openPortDetails();
            return true;
        }
        // The context menu from the keyboard, as desktops offer it: the
        // line's own items where the right-click shows them.
        if (key->key() == Qt::Key_Menu || (key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier)) {
            QWidget *line = portLine_->label();
            QMenu::exec(line->actions(), line->mapToGlobal(QPoint(8, line->height() / 2)), nullptr, line);
            return true;
        }
    }
    // Return and Enter press a focused Run or Stop, as Space does: a push
    // button outside a dialog would leave them to the window.
    if (e->type() == QEvent::KeyPress && (watched == Run || watched == Stop)) {
        const auto *key = static_cast<QKeyEvent *>(e);
        auto *button = static_cast<QPushButton *>(watched);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !key->isAutoRepeat() &&
            button->isEnabled() && button->hasFocus()) {
            button->click();
            return true;
        }
    }
    if (e->type() == QEvent::KeyPress && withinThisWindow(watched)) {
        // A key unhandled by a control comes by again on its way up to the
        // window; that second Escape finds the axes stopped and does nothing.
        FormKeyDown(this, static_cast<QKeyEvent *>(e)->key());
    }
    return QMainWindow::eventFilter(watched, e);
}

// --- Activation -------------------------------------------------------------

bool TForm1::event(QEvent *e) {
    // Before it is mapped, and once more when first active: only then does
    // the frame include the window manager's decorations.
    if (e->type() == QEvent::Show && !placedOnce_) {
        placedOnce_ = true;
        keepOnScreen();
    }
    if (e->type() == QEvent::WindowActivate && !activatedOnce_) keepOnScreen();
    if (e->type() == QEvent::WindowActivate && (!activatedOnce_ || otherFormWasActive_)) {
        activatedOnce_ = true;
        otherFormWasActive_ = false;
        // Shown by now: RealtimeKit's grant for the main thread, asked here,
        // is in place by the first Run, and the first paint ran without it.
        TickCpu::prepareMainThread();
        FormCreate(this);
        // The port line names the reset's port at once, not at the first poll.
        refreshPortLine();
    }
    return QMainWindow::event(e);
}

void TForm1::keepOnScreen() {
    const QScreen *on = screen();
    if (!isVisible() || on == nullptr) return;
    const QRect frame = frameGeometry();
    const QPoint place = framePlaceOn(on->availableGeometry(), frame);
    // A window's position is its frame's.
    if (place != frame.topLeft()) move(place);
}

void TForm1::closeEvent(QCloseEvent *e) {
    QMainWindow::closeEvent(e);
    if (!e->isAccepted()) return;
    // A timer without a handler does not run, and a tick it had already
    // handed over finds no handler to call: so no write or poll follows the
    // close, even while the event loop goes on (another window, a test).
    for (TThreadedTimer *timer : {ThreadedTimer1, ThreadedTimer2, ThreadedTimer3})
        if (timer != nullptr) timer->setOnTimer(nullptr);
}

void TForm1::onFocusWindowChanged(QWindow *focusWindow) {
    // Focus moving to another application reports no window at all; menus
    // and tooltips are popups, not forms of their own.
    if (focusWindow == nullptr || focusWindow == windowHandle()) return;
    const Qt::WindowType type = focusWindow->type();
    if (type == Qt::Window || type == Qt::Dialog) otherFormWasActive_ = true;
}

// --- Handlers ---------------------------------------------------------------

void TForm1::RunClick(QObject *) {
    // Before the first tick, so that a port let go since is the one moved
    // (and the one whose stop input is read).
    tryThePortAgain();
    // A table at its limit (or a driver at fault) is moved by hand, not by
    // Run: the port line says which pin holds it.
    if (stopInputActiveNow()) {
        refreshPortLine();
        return;
    }
    takeMoveTiming(); // the last move's, with its intervals, before this one sets new ones
    const bool clearsAStop = stoppedByPin_ != 0;
    stoppedByPin_ = 0;
    MotionState &s = motionState;
    s.yPhase = 0;
    s.xPhase = 0;
    s.xTicks = 0;
    s.yTicks = 0;
    // Each axis makes exactly the steps entered: no step is added for the
    // axis with the longer period.
    s.xSteps = Edit1->text().toInt();
    s.ySteps = Edit2->text().toInt();

    const MoveIntervals intervals = moveIntervals(s.xSteps, s.ySteps, s.speedFactor);
    s.xInterval = intervals.xMs;
    s.yInterval = intervals.yMs;
    const AxisTiming x = axisTiming(intervalText(s.xInterval));
    const AxisTiming y = axisTiming(intervalText(s.yInterval));
    showValue(Label1, QString::fromStdString(x.label));
    Label1->adjustSize();
    s.xPeriod = x.periodMs;
    showValue(Label2, QString::fromStdString(y.label));
    Label2->adjustSize();
    s.yPeriod = y.periodMs;

    if (GroupBox1->isEnabled()) GroupBox1->setEnabled(false);
    if (GroupBox2->isEnabled()) GroupBox2->setEnabled(false);

    ThreadedTimer1->setInterval(static_cast<std::uint16_t>(s.xPeriod));
    ThreadedTimer2->setInterval(static_cast<std::uint16_t>(s.yPeriod));
    // Each move's timing from its own ticks.
    ThreadedTimer1->clearLateness();
    ThreadedTimer2->clearLateness();
    ThreadedTimer1->setEnabled(true);
    ThreadedTimer2->setEnabled(true);
    refreshMoveControls();
    // The line no longer names the pin that stopped the last move.
    if (clearsAStop) refreshPortLine();
}

void TForm1::outPort(std::uint16_t port, std::uint16_t value) {
    const auto lines = static_cast<std::uint16_t>(value ^ stepInversion_);
    port_->write16(port, lines);
    sent_.follow(port, lines, stepEdge_);
}

void TForm1::setStepInverted(bool inverted) {
    stepInversion_ = inverted ? static_cast<std::uint16_t>(port::kXStep | port::kYStep) : 0;
    stepEdge_ = inverted ? StepEdge::rising : StepEdge::falling;
    port_->setStepEdge(stepEdge_);
    refreshPortLine();
}

void TForm1::inPort(std::uint16_t port) {
    const std::uint8_t status = port_->read8(port);
    motionState.inData = (motionState.inData & ~0xFF) | status;
    statusRead_ = true;
}

void TForm1::FormCreate(QObject *) {
    MotionState &s = motionState;
    s.yPhase = 0;
    s.xPhase = 0;
    s.portAddress = resetBase_;
    s.xTicks = 0;
    s.yTicks = 0;
    s.xStepBit = port::kXStep;
    s.yStepBit = port::kYStep;
    s.xDirBit = port::kXDir;
    s.yDirBit = port::kYDir;
    s.speedFactor = 1.0;
}

bool TForm1::stopInputActiveNow() {
    if (!stopInput_.chosen() || !statusPollAllowed(motionState)) return false;
    inPort(statusPortOf(motionState));
    return stopInputActive(stopInput_, static_cast<std::uint8_t>(motionState.inData & 0xFF));
}

bool TForm1::stopInputStops() {
    // A tick that was already due when the input stopped the move: its
    // word could hold the STEP edge the stop held back.
    if (stoppedByPin_ != 0) return true;
    if (!stopInputActiveNow()) return false;
    stoppedByPin_ = stopInput_.pin;
    stopBothAxes();
    refreshPortLine();
    return true;
}

void TForm1::ThreadedTimer1Timer(QObject *) {
    if (stopInputStops()) return;
    const bool completed = xHalfStep(motionState);
    outPort(static_cast<std::uint16_t>(motionState.portAddress), static_cast<std::uint16_t>(motionState.outData));
    if (completed) {
        ThreadedTimer1->setEnabled(false);
        GroupBox1->setEnabled(true);
        refreshMoveControls();
    }
}

void TForm1::ThreadedTimer2Timer(QObject *) {
    if (stopInputStops()) return;
    const bool completed = yHalfStep(motionState);
    outPort(static_cast<std::uint16_t>(motionState.portAddress), static_cast<std::uint16_t>(motionState.outData));
    if (completed) {
        ThreadedTimer2->setEnabled(false);
        GroupBox2->setEnabled(true);
        refreshMoveControls();
    }
}

void TForm1::RadioButton1Click(QObject *) { motionState.xDirBit = port::kXDir; }
void TForm1::RadioButton3Click(QObject *) { motionState.yDirBit = port::kYDir; }
void TForm1::RadioButton2Click(QObject *) { motionState.xDirBit = 0; }
void TForm1::RadioButton4Click(QObject *) { motionState.yDirBit = 0; }

void TForm1::N3781Click(QObject *) { motionState.portAddress = port::kBase378; }
void TForm1::N3BC1Click(QObject *) { motionState.portAddress = port::kBase3BC; }
void TForm1::N2781Click(QObject *) { motionState.portAddress = port::kBase278; }
void TForm1::N2681Click(QObject *) { motionState.portAddress = port::kBase268; }

void TForm1::KernelPortClick(QObject *, std::uint16_t base) {
    // Counted from here on, so the port line's sent count follows the card.
    sent_.keep(base);
    motionState.portAddress = base;
}

void TForm1::setResetBase(std::uint16_t base) {
    resetBase_ = base;
    sent_.keep(base);
}

namespace {
// One press of the count entry, clamped to 0..1000.
QString countAfter(const QString &text, TUDBtnType button) {
    int n = text.toInt();
    if (button == btNext)
        n = n >= 1000 ? 1000 : n + 1;
    else
        n = n > 0 ? n - 1 : 0;
    return QString::number(n);
}
} // namespace

void TForm1::UpDown1Click(QObject *, TUDBtnType Button) { Edit1->setText(countAfter(Edit1->text(), Button)); }

void TForm1::UpDown2Click(QObject *, TUDBtnType Button) { Edit2->setText(countAfter(Edit2->text(), Button)); }

void TForm1::high1Click(QObject *) { motionState.speedFactor = 1.2; }
void TForm1::medium1Click(QObject *) { motionState.speedFactor = 1.6; }
void TForm1::Low1Click(QObject *) { motionState.speedFactor = 2.0; }

void TForm1::ThreadedTimer3Timer(QObject *) {
    if (!statusPollAllowed(motionState)) return;
    inPort(statusPortOf(motionState));
    // The number is redrawn only when the byte changes: the poll comes five
    // times a second, and an axis tick due meanwhile waits for it.
    const int status = motionState.inData & 0xFF;
    if (status == statusShown_) return;
    statusShown_ = status;
    showValue(Label7, QString::fromStdString(statusText(status)));
}

namespace {
// An axis whose timer delivers ticks: enabled with an interval above 0.
bool axisRunning(const TThreadedTimer *timer) { return timer->Enabled() && timer->Interval() > 0; }
} // namespace

void TForm1::FormKeyDown(QObject *, int Key) {
    if (Key != Qt::Key_Escape) return;
    if (!axisRunning(ThreadedTimer1) && !axisRunning(ThreadedTimer2)) return;
    stopBothAxes();
}

void TForm1::stopBothAxes() {
    stoppedAt_.start();
    // By the timer rule, a tick that had already fallen due still comes,
    // once; the counts, labels and directions stay for the next Run.
    ThreadedTimer1->setEnabled(false);
    ThreadedTimer2->setEnabled(false);
    GroupBox1->setEnabled(true);
    GroupBox2->setEnabled(true);
    refreshMoveControls();
}

// One path for both ways of stopping, so a move stopped by the mouse ends
// exactly as one stopped by the keyboard.
void TForm1::StopClick(QObject *Sender) { FormKeyDown(Sender, Qt::Key_Escape); }

void TForm1::tryThePortAgain() {
    // A move keeps the port it began on.
    if (axisRunning(ThreadedTimer1) || axisRunning(ThreadedTimer2)) return;
    const auto base = static_cast<std::uint16_t>(motionState.portAddress);
    const PortRoute before = port_->report(base).route;
    port_->tryAgain(base);
    if (port_->report(base).route == before) return;
    // Another port has the base now: nothing sent before reached its
    // drivers, and the zero set on the old one means nothing there.
    sent_.restart(base);
    if (Origin *origin = originOf(base)) *origin = Origin{};
}

void TForm1::refreshMoveControls() {
    // A Run of zero counts enables both timers at interval 0: no tick comes,
    // so nothing runs that Stop could stop.
    const bool running = axisRunning(ThreadedTimer1) || axisRunning(ThreadedTimer2);
    if (moving_ && !running) moveTimingStale_ = true;
    moving_ = running;
    if (Stop->isEnabled() && !running && Stop->hasFocus()) {
        // Greyed, Stop would hand the focus to the next control in the tab
        // order, a direction button a second Space would select. Run is
        // beside it, and the press that stopped the move cannot reach it
        // twice (isSecondPressAfterStop).
        stoppedAt_.start();
        Run->setFocus(Qt::OtherFocusReason);
    }
    if (Stop->isEnabled() != running) Stop->setEnabled(running);
    if (zeroPosition_->isEnabled() == running) zeroPosition_->setEnabled(!running);
    if (ZeroPosition->isEnabled() == running) ZeroPosition->setEnabled(!running);
    if (CheckLoopback1->isEnabled() == running) CheckLoopback1->setEnabled(!running);
}

// --- Status bar -------------------------------------------------------------

QLabel *TForm1::portLine() const { return portLine_->label(); }

QString TForm1::portLineTip() const { return portLine_->toolTip(); }

void TForm1::refreshStatusTip() {
    if (!statusPollAllowed(motionState)) return;
    const int status = motionState.inData & 0xFF;
    if (status == statusTipShown_) return;
    statusTipShown_ = status;
    Label7->setToolTip(QString::fromStdString(statusLinesText(status)));
}

void TForm1::refreshPortLine() {
    // A window without its timers (never shown) has no scheduling to tell.
    if (!statusPollAllowed(motionState) || !startFailure_.empty()) return;
    const auto base = static_cast<std::uint16_t>(motionState.portAddress);
    PortReport report = port_->report(base);
    StepPosition sent = sent_.at(base);
    if (const Origin *origin = originOf(base)) {
        if (report.table) {
            report.table->x -= origin->x;
            report.table->y -= origin->y;
        } else {
            sent.x -= origin->x;
            sent.y -= origin->y;
        }
    }
    if (report.table)
        showPosition(report.table->x, report.table->y);
    else
        showPosition(sent.x, sent.y);
    // Facts only: the line makes its words when they differ from the last.
    const StopInputFacts stop{stopInput_,
                              statusRead_ && stopInputActive(stopInput_, static_cast<std::uint8_t>(motionState.inData)),
                              stoppedByPin_};
    portLine_->show(
        {base, std::move(report), stepInversion_ != 0, sent.x, sent.y, motionState.speedFactor, sent.lines, stop});
    // Not while the table moves: the readout follows the counts, and a
    // text remade five times a second would throw a reader off the line
    // being read. The poll after the move's end brings it up to date.
    if (details_->isVisible() && !moving_) refreshPortDetails();
    if (pins_->isVisible()) refreshPinView(base, sent.lines);
}

void TForm1::refreshPinView(std::uint16_t base, std::uint16_t dataWord) {
    // A simulated table takes its inputs from the operator; told only when
    // that changes (a new port chosen), as the view remakes its pins then.
    const bool changeable = port_->takesInputLevels(base);
    if (changeable != pinInputsChangeable_) {
        pinInputsChangeable_ = changeable;
        if (changeable)
            pins_->setInputSetter([this](int pin, bool high) {
                port_->setInputLevel(static_cast<std::uint16_t>(motionState.portAddress), pin, high);
                // Read now, not at the next poll: the operator sees the pin follow.
                ThreadedTimer3Timer(this);
                refreshPortLine();
            });
        else
            pins_->setInputSetter(nullptr);
    }
    if (statusShown_ >= 0) pins_->showLevels(dataWord, static_cast<std::uint8_t>(statusShown_));
}

void TForm1::openPinView() {
    pins_->show();
    refreshPortLine(); // the levels, now that the view is up
    pins_->raise();
    pins_->activateWindow();
}

void TForm1::checkLoopbackPlug() {
    auto moving = [this] { return axisRunning(ThreadedTimer1) || axisRunning(ThreadedTimer2); };
    if (moving()) return;
    const auto base = static_cast<std::uint16_t>(motionState.portAddress);
    const QString title = QStringLiteral("Loopback check");
    QMessageBox ask(QMessageBox::Warning, title, QString::fromStdString(loopbackConfirmationWords(base)),
                    QMessageBox::Yes | QMessageBox::Cancel, this);
    ask.setObjectName(QStringLiteral("LoopbackQuestion"));
    ask.setDefaultButton(QMessageBox::Cancel);
    if (ask.exec() != QMessageBox::Yes || moving()) return;
    // On the port a Run would use, as a Run asks for it again.
    tryThePortAgain();
    // The word the drivers last got, so the port ends as they had it.
    const LoopbackReport report = checkLoopback(*port_, base, sent_.at(base).lines);
    QMessageBox shown(report.allAnswer() ? QMessageBox::Information : QMessageBox::Warning, title,
                      QString::fromStdString(loopbackReportWords(report, port_->report(base))), QMessageBox::Ok, this);
    shown.setObjectName(QStringLiteral("LoopbackReport"));
    shown.exec();
    refreshPortLine();
}

void TForm1::openPortDetails() {
    refreshPortLine();
    refreshPortDetails();
    details_->show();
    details_->raise();
    details_->activateWindow();
}

namespace {

// The sentences of `text`, each on a line of its own: a sentence ends at
// ". " before a capital or a path (a clause may open with "/dev/..."), and a
// command between backticks never ends one.
QStringList sentencesOf(const QString &text) {
    QStringList sentences;
    qsizetype start = 0;
    bool inCommand = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('`')) inCommand = !inCommand;
        if (inCommand || text[i] != QLatin1Char('.') || i + 2 >= text.size()) continue;
        if (text[i + 1] == QLatin1Char(' ') && (text[i + 2].isUpper() || text[i + 2] == QLatin1Char('/'))) {
            sentences << text.mid(start, i + 1 - start);
            start = i + 2;
        }
    }
    if (start < text.size()) sentences << text.mid(start).trimmed();
    return sentences;
}

} // namespace

void TForm1::takeMoveTiming() {
    if (!moveTimingStale_) return;
    moveTimingStale_ = false;
    moveTiming_ = moveTimingWords(ThreadedTimer1->lateness().summary(), ThreadedTimer1->Interval(),
                                  ThreadedTimer2->lateness().summary(), ThreadedTimer2->Interval());
}

void TForm1::refreshPortDetails() {
    takeMoveTiming();
    // The tool tip holds the line and all the rest, a paragraph each.
    const QString tip = QTextDocumentFragment::fromHtml(portLine_->toolTip()).toPlainText();
    QStringList paragraphs;
    for (const QString &paragraph : tip.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        paragraphs << sentencesOf(paragraph);
        paragraphs << QString();
    }
    // The stop input chosen, whether or not it is active now.
    paragraphs << QStringLiteral("Stop input: %1.").arg(QString::fromStdString(stopInputMenuText(stopInput_)));
    paragraphs << QString();
    if (!moveTiming_.empty()) {
        paragraphs << sentencesOf(QString::fromStdString(moveTiming_));
        paragraphs << QString();
    }
    if (statusShown_ >= 0) {
        paragraphs << QStringLiteral("Status inputs, as last read (%1):").arg(statusShown_);
        paragraphs
            << QString::fromStdString(statusLinesText(statusShown_)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    details_->showState(paragraphs);
}

TForm1::Origin *TForm1::originOf(std::uint16_t base) {
    for (std::size_t i = 0; i < origins_.size(); ++i)
        if (port::kKnownBases[i] == base) return &origins_[i];
    return nullptr;
}

void TForm1::zeroPosition() {
    if (axisRunning(ThreadedTimer1) || axisRunning(ThreadedTimer2)) return;
    const auto base = static_cast<std::uint16_t>(motionState.portAddress);
    Origin *origin = originOf(base);
    if (origin == nullptr) return;
    // The origin is what the line shows unzeroed: the table's own position,
    // or what was sent, whichever the line names for this base.
    const PortReport report = port_->report(base);
    const StepPosition sent = sent_.at(base);
    *origin = report.table ? Origin{report.table->x, report.table->y} : Origin{sent.x, sent.y};
    refreshPortLine();
}
