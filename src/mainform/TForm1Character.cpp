// The talking character and its voice on the chat screen, and the typed greeting on the splash
// screen.
#include <QCheckBox>
#include <QPropertyAnimation>

#include "Pictures.h"
#include "TForm1.h"
#include "TLogger.h"

namespace {

const QString kFramePath[2] = {QStringLiteral("assets/character/1.png"),
                               QStringLiteral("assets/character/2.png")};
const QString kVoicePath = QStringLiteral("assets/character/voice.wav");

}  // namespace

void TForm1::BuildCharacter() {
    QWidget* chat = TabItem[kChat];
    Image19 = MakeImage(chat, {0, 0, 120, 36}, Pictures::Logo);
    Image17 = new ImageControl(chat);
    Image17->resize(kCharacterSize, kCharacterSize);
    Image17->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The picture shown until the first turn; the log does not exist yet, so a missing file is
    // reported by the first frame flip instead.
    QPixmap first;
    if (first.load(kFramePath[0])) {
        first.setDevicePixelRatio(qMax(1.0, first.width() / double(kCharacterSize)));
        Image17->SetPixmap(first);
    } else {
        Image17->SetPainter([](QPainter& p, const QSizeF& s) { Pictures::Character(p, s, false); });
    }
    CheckBox1 = new QCheckBox(QStringLiteral("効果音を有効"), chat);
    CheckBox1->move(66, 29);
    CheckBox1->setChecked(true);
    // White label on the dark background; the tick is drawn in the text colour on the white box,
    // so it is dark (a style sheet colour would make it light grey on white).
    QPalette palette = CheckBox1->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::Text, QColor(0xFF1B2A4A));
    palette.setColor(QPalette::Base, Qt::white);
    CheckBox1->setPalette(palette);
    CheckBox1->adjustSize();
    Voice = Platform::MakeSoundPlayer();

    connect(&CharacterDrawTimer, &QTimer::timeout, this, &TForm1::CharacterDrawTimerTimer);
    connect(&Timer8, &QTimer::timeout, this, &TForm1::Timer8Timer);
    connect(&Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    connect(&Timer2, &QTimer::timeout, this, &TForm1::Timer2Timer);
}

// The frames are read once and kept; a frame that cannot be read leaves the picture as it is
// and is reported once.
const QPixmap& TForm1::CharacterFrame(int frame) {
    if (!frameTried_[frame]) {
        frameTried_[frame] = true;
        QPixmap pixmap;
        if (pixmap.load(kFramePath[frame])) {
            pixmap.setDevicePixelRatio(qMax(1.0, pixmap.width() / double(kCharacterSize)));
            frames_[frame] = pixmap;
        } else if (!frameFailureLogged_[frame]) {
            frameFailureLogged_[frame] = true;
            AddLog(QStringLiteral("LLM"),
                   QStringLiteral("Character frame could not be read: ") + kFramePath[frame]);
        }
    }
    return frames_[frame];
}

void TForm1::CharacterDrawTimerTimer() {
    const int remembered = CharacterDrawTimer.Tag;
    CharacterDrawTimer.Tag = remembered == 0 ? 1 : 0;
    const QPixmap& frame = CharacterFrame(remembered != 0 ? 0 : 1);
    if (!frame.isNull()) Image17->SetPixmap(frame);
    Image17->update();
}

void TForm1::Timer8Timer() {
    if (CheckBox1->isChecked() && !Voice->Play(kVoicePath) && !voiceFailureLogged_) {
        voiceFailureLogged_ = true;
        AddLog(QStringLiteral("LLM"), QStringLiteral("Voice sample could not be played: ") + kVoicePath);
    }
    Timer8.Disable();
}

void TForm1::SetCharacterAnimation(bool running) {
    // The worker calls this at the start and the end of every turn.
    ShowTurnRunning(running);
    if (running) {
        // A frame replaced on disk is picked up from the next turn on.
        frameTried_[0] = frameTried_[1] = false;
        CharacterDrawTimer.Enable();
    } else {
        CharacterDrawTimer.Disable();
        // The turn is over: the character closes its mouth, whichever frame the last tick left,
        // and the next turn starts from the open one.
        CharacterDrawTimer.Tag = 0;
        const QPixmap& closed = CharacterFrame(0);
        if (!closed.isNull()) Image17->SetPixmap(closed);
        Image17->update();
    }
}

void TForm1::ArmVoiceTimer() {
    Timer8.Enable();
}

void TForm1::Timer2Timer() {
    Timer1.Enable();
    Timer2.Disable();
}

void TForm1::Timer1Timer() {
    const int n = Timer1.Tag;
    Timer1.Tag = n + 1;
    if (n < GreetingText.size()) {
        GreetingShown = GreetingText.left(n + 1);
        ShowGreetingStep(GreetingShown);
    }
    if (Timer1.Tag >= kGreetingCountLimit) Timer1.Tag = kGreetingCountLimit;
}

void TForm1::RestartGreeting(const QString& text) {
    GreetingText = text;
    Timer1.Tag = 0;
}

void TForm1::ShowGreetingStep(const QString& text) {
    GreetingOnMain = GreetingOnMain == 0 ? 1 : 0;
    FadeLabel* label = GreetingOnMain == 1 ? MainLabel : TempLabel;
    label->setText(text);
    label->adjustSize();
    label->SetOpacity(0);
    label->raise();
    auto* fade = new QPropertyAnimation(label, "opacity", TempLabel);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    fade->setDuration(50);
    connect(fade, &QAbstractAnimation::finished, this, &TForm1::GreetingFadeFinished);
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void TForm1::GreetingFadeFinished() {
    (GreetingOnMain == 1 ? TempLabel : MainLabel)->SetOpacity(0);
}

void TForm1::ZClick() {
    RestartGreeting(GreetingText);
}
