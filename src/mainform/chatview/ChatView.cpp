#include "ChatView.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "mainform/Controls.h"
#include "worker/LLMInferenceWrapper.h"

using ChatLayout::kGap;

namespace {

// The scroll indicator: a thin rounded thumb along the area's left edge (right of any open
// panel; the talking character covers the right edge's lower part) whose extent is the part of
// the conversation in view, counted in messages. It takes no clicks.
class ScrollIndicator : public QWidget {
public:
    explicit ScrollIndicator(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hide();
    }
    // The thumb from `top` to `bottom`, as fractions of the track.
    void SetThumb(double top, double bottom) {
        if (top == top_ && bottom == bottom_) return;
        top_ = top;
        bottom_ = bottom;
        update();
    }
    QRect Thumb() const {
        const int length = std::max(kMinThumb, static_cast<int>((bottom_ - top_) * height()));
        const int y = std::clamp(static_cast<int>(top_ * height()), 0, std::max(0, height() - length));
        return {0, y, width(), std::min(length, height())};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // A dark thumb with a light rim shows on both ends of the area's gradient.
        p.setBrush(QColor(255, 255, 255, 120));
        p.drawRoundedRect(QRectF(Thumb()), width() / 2.0, width() / 2.0);
        p.setBrush(QColor(27, 42, 74, 150));
        p.drawRoundedRect(QRectF(Thumb()).adjusted(1, 1, -1, -1), width() / 2.0 - 1, width() / 2.0 - 1);
    }

private:
    static constexpr int kMinThumb = 16;
    double top_ = 0;
    double bottom_ = 1;
};

constexpr int kIndicatorWidth = 5;
constexpr int kIndicatorInset = 4;    // from the area's left edge, or the open panels' right edge
constexpr int kIndicatorMargin = 16;  // from its top and bottom (the corners are rounded)

// The memo fills the bubble and reaches a little below it, where the bubble clips it: the
// caret's line box is taller than the fixed line step, and a viewport that could not hold it
// would scroll the first line out of view.
void SetBubbleSize(const ChatBubble& b, int width, int height) {
    b.Rect->resize(width, height);
    b.Memo->resize(width, height + 2 * b.Memo->FontPixelSize());
}

}  // namespace

ChatView::ChatView(GradientRect* area, QList<QWidget*> panels, TagTimer& glide, QObject* parent)
    : QObject(parent),
      area_(area),
      panels_(std::move(panels)),
      glide_(glide),
      emoji_(new EmojiText::Cache(this)),
      indicator_(new ScrollIndicator(area)),
      latest_(new ClickLabel(kLatestText, area)) {
    QFont font = latest_->font();
    font.setPixelSize(13);
    latest_->setFont(font);
    latest_->setAlignment(Qt::AlignCenter);
    latest_->setStyleSheet(QStringLiteral(
        "QLabel { background: rgba(20, 24, 40, 170); color: white; border-radius: 13px; padding: 0 12px; }"));
    latest_->setFixedHeight(26);
    latest_->adjustSize();
    latest_->setCursor(Qt::PointingHandCursor);
    latest_->setToolTip(kLatestName);
    latest_->setAccessibleName(kLatestName);
    latest_->hide();
    connect(latest_, &ClickLabel::clicked, this, &ChatView::ScrollToNewest);
}

// --- the pools ---

ChatBubble ChatView::MakeBubble(BubblePool& pool) {
    ChatBubble b;
    b.Rect = new GradientRect(area_, pool.look->Fill());
    b.Rect->SetCornerRadius(16);
    b.Rect->setProperty("Tag", static_cast<int>(pool.bubbles.size()));
    b.Rect->setGeometry(0, -100, 400, 32);
    // Under everything else in the area: the side panels, their icons, the indicator.
    b.Rect->lower();
    b.Memo = new BubbleMemo(b.Rect, pool.lookMemo->FontPixelSize(),
                            pool.lookMemo->palette().color(QPalette::Text), *emoji_);
    b.Memo->setProperty("Tag", static_cast<int>(pool.bubbles.size()));
    // The text can be selected, copied and read out by its accessible name, not edited; the
    // bubble takes the focus from a click only, so Tab does not visit every bubble.
    b.Memo->setContextMenuPolicy(Qt::CustomContextMenu);
    b.Memo->setReadOnly(true);
    b.Memo->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    b.Memo->setFocusPolicy(Qt::ClickFocus);
    b.Memo->setAccessibleName(pool.name);
    b.Memo->setGeometry(b.Rect->rect());
    BubbleMemo* memo = b.Memo;
    connect(memo, &QWidget::customContextMenuRequested, this,
            [this, memo](const QPoint& at) { emit BubbleMenuRequested(memo, at); });
    b.Rect->show();
    pool.bubbles.append(b);
    pool.message.append(-1);
    return b;
}

void ChatView::CreatePools(const GradientRect* userTemplate, const BubbleMemo* userMemo,
                           const GradientRect* replyTemplate, const BubbleMemo* replyMemo) {
    if (PoolsReady()) return;  // the pools exist once
    pools_[0] = {userTemplate, userMemo, kUserBubbleName, {}, {}, {}};
    pools_[1] = {replyTemplate, replyMemo, kReplyBubbleName, {}, {}, {}};
    for (BubblePool& pool : pools_)
        for (int i = 0; i < ChatLayout::kPoolSize; ++i) MakeBubble(pool);
    measurer_ = new BubbleMemo(area_, userMemo->FontPixelSize(), Qt::white, *emoji_);
    measurer_->hide();
}

// --- the conversation ---

void ChatView::Poll(const LLMInferenceWrapper& worker) {
    if (!PoolsReady()) return;
    // The change count stands in for comparing the conversation on every tick.
    if (worker.ConversationVersion == version_) return;
    const ChatLayout::ConversationSnapshot snapshot = worker.TakeSnapshot();
    version_ = snapshot.version;
    const qsizetype first = list_.Update(snapshot.entries);
    const QList<ChatLayout::ParsedMessage>& messages = list_.Messages();
    // A message whose text stayed keeps its measured height.
    rows_.resize(messages.size());
    texts_.resize(std::min(texts_.size(), messages.size()));
    for (qsizetype i = first; i < messages.size(); ++i) {
        if (i < texts_.size() && texts_[i] == messages[i]) continue;
        rows_[i] = Row();
        if (i < texts_.size()) {
            texts_[i] = messages[i];
        } else {
            texts_.append(messages[i]);
        }
    }
    changed_ = true;
    Relayout(false);
}

int ChatView::PanelWidth() const {
    int width = 0;
    for (const QWidget* panel : panels_)
        if (!panel->isHidden()) width += panel->width();
    return width;
}

ChatLayout::Geometry ChatView::Geometry() const {
    return ChatLayout::ComputeGeometry(area_->width(), area_->height(), PanelWidth(), offset_,
                                       pools_[0].bubbles.first().Memo->FontPixelSize());
}

int ChatView::HeightOf(int i, int width) {
    Row& row = rows_[i];
    if (row.width == width) return row.height;
    const ChatLayout::ParsedMessage& m = texts_[i];
    // The bubble that shows the message measures it (its text is laid out there anyway);
    // otherwise the measuring memo, with the same font, line step and width.
    const BubblePool& pool = PoolOf(m.user);
    const qsizetype slot = pool.message.indexOf(i);
    BubbleMemo* memo = slot >= 0 ? pool.bubbles[slot].Memo : measurer_;
    if (memo->Text() != m.text) memo->SetText(m.text);
    if (slot >= 0) {
        SetBubbleSize(pool.bubbles[slot], width, pool.bubbles[slot].Rect->height());
    } else {
        memo->resize(width, memo->height());
    }
    const double lineHeight = memo->FontPixelSize() * 1.1;
    row = {width, ChatLayout::BubbleHeight(memo->LineCount(), lineHeight)};
    return row.height;
}

int ChatView::RiseOf(int i, int width) {
    int rise = 0;
    for (int k = static_cast<int>(texts_.size()) - 1; k >= i; --k) rise += kGap + HeightOf(k, width);
    return rise;
}

int ChatView::ScrollLimit(int atLeast) {
    const int width = Geometry().bubbleWidth;
    const int height = area_->height();
    // The oldest message's top comes down to 8 pixels below the area's top: its rise plus 8
    // (the gap under the newest) plus 8 equals the area's height at the largest offset.
    int rise = 0;
    for (int k = static_cast<int>(texts_.size()) - 1; k >= 0; --k) {
        rise += kGap + HeightOf(k, width);
        if (rise + 2 * kGap - height >= atLeast) return rise + 2 * kGap - height;
    }
    return std::max(0, rise + 2 * kGap - height);
}

void ChatView::Relayout(bool force) {
    if (!PoolsReady()) return;
    if (!force && !changed_) return;
    changed_ = false;
    const int n = static_cast<int>(texts_.size());
    const int areaHeight = area_->height();
    const int width = Geometry().bubbleWidth;
    if (!AtBottom()) {
        // The message at the top of the view stays where it was, whatever grew or was measured
        // anew below it (a reply, a width that changed).
        if (anchor_ >= 0 && anchor_ < n) offset_ += RiseOf(anchor_, width) - anchorRise_;
        // A view past the oldest message (the area grew, the conversation shrank) comes back
        // to it.
        const int limit = ScrollLimit(offset_);
        if (offset_ > limit) offset_ = std::max(limit, 0);
    }
    const bool bottom = AtBottom();
    const ChatLayout::Geometry g = Geometry();
    QList<Placed> placed;
    int rise = 0;
    int users = 0;
    int replies = 0;
    for (int i = n - 1; i >= 0; --i) {
        const int h = HeightOf(i, width);
        rise += kGap + h;
        const int y = g.bottom - rise;
        if (bottom) {
            // At the bottom: the newest messages until one role has nine.
            placed.append({i, y, h});
            (texts_[i].user ? users : replies)++;
            if (users == ChatLayout::kShownPerRole || replies == ChatLayout::kShownPerRole) break;
        } else {
            // Scrolled: every message in view, and no further than the view's top.
            if (y + h <= 0) break;
            if (y < areaHeight) placed.append({i, y, h});
        }
    }
    Place(placed, g);
    ShowPosition(placed, g);
}

void ChatView::Place(const QList<Placed>& placed, const ChatLayout::Geometry& g) {
    // A message keeps its bubble while it is placed; bubbles of messages no longer placed are
    // free for the others.
    QList<bool> isPlaced(texts_.size(), false);
    for (const Placed& p : placed) isPlaced[p.message] = true;
    for (bool user : {true, false}) {
        BubblePool& pool = PoolOf(user);
        pool.shown.clear();
        for (int& message : pool.message) {
            const bool keep = message >= 0 && message < isPlaced.size() && isPlaced[message] &&
                              texts_[message].user == user;
            if (!keep) message = -1;
        }
    }
    for (const Placed& p : placed) {
        const ChatLayout::ParsedMessage& m = texts_[p.message];
        BubblePool& pool = PoolOf(m.user);
        qsizetype slot = pool.message.indexOf(p.message);
        if (slot < 0) slot = pool.message.indexOf(-1);
        // A view taller than the pool's bubbles can fill takes one more (never one per message:
        // as many as the area can show at once).
        if (slot < 0) {
            MakeBubble(pool);
            slot = pool.bubbles.size() - 1;
        }
        pool.message[slot] = p.message;
        pool.shown.append(static_cast<int>(slot));
        const ChatBubble& b = pool.bubbles[slot];
        b.Rect->setVisible(true);
        if (b.Memo->Text() != m.text) b.Memo->SetText(m.text);
        SetBubbleSize(b, g.bubbleWidth, p.height);
        b.Memo->PlaceCaretAtEnd();
        b.Rect->move(m.user ? g.userLeft : g.assistantRight - b.Rect->width(), p.y);
    }
    // A bubble this pass does not use is hidden: parked above the area, a tall one would still
    // show its lower part at the top.
    for (BubblePool& pool : pools_) {
        for (qsizetype i = 0; i < pool.bubbles.size(); ++i)
            if (pool.message[i] < 0) pool.bubbles[i].Rect->setVisible(false);
    }
}

void ChatView::ShowPosition(const QList<Placed>& placed, const ChatLayout::Geometry& g) {
    const int n = static_cast<int>(texts_.size());
    const int areaHeight = area_->height();
    // The part of the conversation in view, in messages: from the oldest message in view (less
    // what of it is above the top) to the newest (less what is below the bottom).
    double top = 1;
    double bottom = 0;
    anchor_ = -1;
    for (const Placed& p : placed) {
        if (p.y + p.height <= 0 || p.y >= areaHeight) continue;
        const double above = std::clamp(-p.y / double(p.height), 0.0, 1.0);
        const double shown = std::clamp((areaHeight - p.y) / double(p.height), 0.0, 1.0);
        top = std::min(top, (p.message + above) / n);
        bottom = std::max(bottom, (p.message + shown) / n);
        // The placed messages go from the newest up: the last one in view is the top one.
        anchor_ = p.message;
        anchorRise_ = g.bottom - p.y;
    }
    const int panels = PanelWidth();
    auto* indicator = static_cast<ScrollIndicator*>(indicator_);
    indicator->setGeometry(panels + kIndicatorInset, kIndicatorMargin, kIndicatorWidth,
                           std::max(0, areaHeight - 2 * kIndicatorMargin));
    indicator->SetThumb(top, bottom);
    indicator->setVisible(n > 0 && top <= bottom && (top > 0 || bottom < 1));

    // The way back sits over the bottom of the bubbles' column, right of any open panel.
    latest_->move(panels + (area_->width() - panels - latest_->width()) / 2,
                  areaHeight - latest_->height() - 12);
    latest_->setVisible(!AtBottom() && n > 0);
    if (latest_->isVisible()) latest_->raise();
}

void ChatView::ClearBubbles() {
    for (BubblePool& pool : pools_) {
        for (qsizetype i = 0; i < pool.bubbles.size(); ++i) {
            const ChatBubble& b = pool.bubbles[i];
            SetBubbleSize(b, b.Rect->width(), 10);
            b.Rect->move(b.Rect->x(), -100);
            b.Rect->setVisible(false);
            pool.message[i] = -1;
        }
        pool.shown.clear();
    }
}

// --- scrolling ---

void ChatView::Wheel(int delta) {
    if (delta > 0) glide_.Tag = kNotchSpeed;
    if (delta < 0) glide_.Tag = -kNotchSpeed;
    if (glide_.Tag != 0) glide_.Enable();
}

void ChatView::GlideStep() {
    if (glide_.Tag == 0) {
        glide_.Disable();  // at rest: nothing to do until the next notch
        return;
    }
    glide_.Tag += glide_.Tag > 0 ? -1 : 1;
    const int step = glide_.Tag;
    if (step > 0) {
        const int limit = ScrollLimit(offset_ + step);
        if (offset_ + step > limit) {
            offset_ = std::max(offset_, limit);
            glide_.Tag = 0;
        } else {
            offset_ += step;
        }
    } else if (step < 0 && offset_ + step < 0) {
        offset_ = std::min(offset_, 0);
        glide_.Tag = 0;
    } else {
        offset_ += step;
    }
    Relayout(true);
}

void ChatView::FollowAfterSend() {
    glide_.Tag = 0;
    offset_ = kSendOffset;
    Relayout(true);
}

void ChatView::ScrollToNewest() {
    glide_.Tag = 0;
    offset_ = 0;
    Relayout(true);
}

// --- what a pass showed ---

QList<ChatBubble> ChatView::Shown(bool user) const {
    QList<ChatBubble> out;
    const BubblePool& pool = PoolOf(user);
    for (int slot : pool.shown) out.append(pool.bubbles[slot]);
    return out;
}

bool ChatView::ShowsNewestReply(const BubbleMemo* memo) const {
    const QList<ChatLayout::ParsedMessage>& messages = texts_;
    for (int i = static_cast<int>(messages.size()) - 1; i >= 0; --i) {
        if (messages[i].user) continue;
        const BubblePool& pool = PoolOf(false);
        const qsizetype slot = pool.message.indexOf(i);
        return slot >= 0 && pool.bubbles[slot].Memo == memo;
    }
    return false;
}
