#pragma once

// The chat view: the conversation's messages as speech bubbles in the chat area, with the
// scroll glide, a thin scroll indicator and a "↓ 最新" control.
//
// Its parts, from data to pixels:
// - the model: the worker's conversation entries, read through a snapshot taken under the
//   buffer's lock whenever the buffer's change count moved, and split into messages
//   (ChatLayout::MessageList, again only from the first entry that changed);
// - the layout: each message's height at the bubbles' width, measured once and kept until its
//   text or the width changes, stacked upwards from the bottom of the area;
// - the bubbles: two pools (the user's, the replies') that are re-used, never made per message.
//   A message keeps its bubble while it stays in view, so a bubble that only moves keeps its
//   laid-out text and its picture;
// - the scrolling: an offset that moves every bubble down, the glide a wheel notch starts, and
//   the bounds at both ends of the conversation.
//
// At the bottom (the offset at rest or where a send puts it) a pass shows the newest messages
// until one role has nine, the newest 16 pixels above the area's bottom: what the view has
// always shown there, and where it stays while a reply grows. Scrolled up, a pass shows every
// message in view, the first one included; the view then stays where it is while a reply grows
// below it, until the "↓ 最新" control (or a send) brings it back to the bottom.

#include <QList>
#include <QObject>
#include <QPoint>

#include "ChatBubble.h"
#include "EmojiText.h"
#include "worker/ChatLayout.h"

class ClickLabel;
class GradientRect;
class LLMInferenceWrapper;
class TagTimer;

class ChatView : public QObject {
    Q_OBJECT

public:
    // The offset a send puts the view at: the newest bubble 8 pixels lower than at rest. An
    // offset up to this one is the bottom.
    static constexpr int kSendOffset = 8;
    // The glide's speed after a wheel notch, in pixels per tick, slowing by one a tick: a notch
    // moves the bubbles 9 + 8 + ... + 1 = 45 pixels.
    static constexpr int kNotchSpeed = 10;
    static inline const QString kLatestText = QStringLiteral("↓ 最新");
    static inline const QString kLatestName = QStringLiteral("最新のメッセージへ");
    static inline const QString kUserBubbleName = QStringLiteral("あなたのメッセージ");
    static inline const QString kReplyBubbleName = QStringLiteral("ペルネの返事");

    // area: the chat area, parent of the bubbles. panels: widgets at the area's left edge whose
    // widths the bubbles leave free while they are shown. glide: the glide's timer, whose Tag
    // this view keeps as the glide's speed (0 at rest).
    ChatView(GradientRect* area, QList<QWidget*> panels, TagTimer& glide, QObject* parent = nullptr);

    // --- the pools ---
    // Makes both pools once, each bubble copying its template's look.
    void CreatePools(const GradientRect* userTemplate, const BubbleMemo* userMemo,
                     const GradientRect* replyTemplate, const BubbleMemo* replyMemo);
    bool PoolsReady() const { return !pools_[0].bubbles.isEmpty(); }
    // Draws the emoji of the bubbles (and of any memo given it).
    EmojiText::Cache& Emoji() { return *emoji_; }

    // --- the conversation ---
    // Reads the worker's buffer when it changed since the last look, and lays the bubbles out.
    void Poll(const LLMInferenceWrapper& worker);
    // Lays the bubbles out for the conversation of the last look when it changed since the last
    // pass, or always with `force` (after the area or the panels changed).
    void Relayout(bool force);
    // Hides every bubble above the area; the next pass shows again the ones it needs.
    void ClearBubbles();

    // --- scrolling ---
    // A wheel notch: a positive delta (away from the user) glides towards older messages. A new
    // notch sets the speed again rather than adding to it; a delta of 0 changes nothing.
    void Wheel(int delta);
    // One tick of the glide, stopping at the bounds: the oldest message's top 8 pixels below the
    // area's top, the newest message's bottom 16 pixels above its bottom. An offset a send put
    // past a bound is not pulled back.
    void GlideStep();
    // A message was sent: the view goes to the bottom at kSendOffset and follows the reply.
    void FollowAfterSend();
    // The "↓ 最新" control: the view goes back to the bottom.
    void ScrollToNewest();
    int ScrollOffset() const { return offset_; }
    bool AtBottom() const { return offset_ <= kSendOffset; }

    // --- what a pass showed ---
    // The bubbles the last pass used for the user's messages (or the replies), newest first.
    QList<ChatBubble> Shown(bool user) const;
    // Every bubble of a pool, used or not.
    QList<ChatBubble> Pool(bool user) const { return pools_[user ? 0 : 1].bubbles; }
    // The conversation's messages, oldest first.
    const QList<ChatLayout::ParsedMessage>& Messages() const { return list_.Messages(); }
    // Whether `memo` shows the conversation's newest reply (the one "もう一度" asks again).
    bool ShowsNewestReply(const BubbleMemo* memo) const;
    ClickLabel* LatestButton() const { return latest_; }
    QWidget* Indicator() const { return indicator_; }

signals:
    // A bubble's context menu was asked for, at `at` in the memo.
    void BubbleMenuRequested(BubbleMemo* memo, const QPoint& at);

private:
    struct BubblePool {
        const GradientRect* look = nullptr;  // the template the bubbles copy
        const BubbleMemo* lookMemo = nullptr;
        QString name;
        QList<ChatBubble> bubbles;
        QList<int> message;  // per bubble: the message it shows, -1 for none
        QList<int> shown;    // the bubbles of the last pass, newest message first
    };
    // A message's height at a bubble width, once measured.
    struct Row {
        int width = -1;
        int height = 0;
    };
    // A message placed by a pass.
    struct Placed {
        int message = 0;
        int y = 0;
        int height = 0;
    };

    BubblePool& PoolOf(bool user) { return pools_[user ? 0 : 1]; }
    const BubblePool& PoolOf(bool user) const { return pools_[user ? 0 : 1]; }
    ChatBubble MakeBubble(BubblePool& pool);
    int PanelWidth() const;
    ChatLayout::Geometry Geometry() const;
    // The height of message `i`'s bubble at `width`: from the bubble that shows it, or from the
    // measuring memo, kept until the text or the width changes.
    int HeightOf(int i, int width);
    // The distance from the area's bottom line (the offset included) up to message `i`'s top.
    int RiseOf(int i, int width);
    // The largest offset towards older messages: exact when it is below `atLeast`, otherwise
    // some value not below it (so a long conversation is measured only as far as the view goes).
    int ScrollLimit(int atLeast);
    void Place(const QList<Placed>& placed, const ChatLayout::Geometry& g);
    void ShowPosition(const QList<Placed>& placed, const ChatLayout::Geometry& g);

    GradientRect* area_;
    QList<QWidget*> panels_;
    TagTimer& glide_;
    EmojiText::Cache* emoji_;
    BubblePool pools_[2];
    BubbleMemo* measurer_ = nullptr;  // never shown: measures messages that have no bubble

    ChatLayout::MessageList list_;
    QList<ChatLayout::ParsedMessage> texts_;  // the messages the rows were measured for
    QList<Row> rows_;
    quint64 version_ = ~quint64{0};  // the buffer's change count at the last look
    bool changed_ = false;           // the conversation changed since the last pass

    int offset_ = 0;
    // The topmost message in view after the last pass, and its distance above the bottom line:
    // while the view is scrolled up, a pass keeps that message where it was.
    int anchor_ = -1;
    int anchorRise_ = 0;

    QWidget* indicator_;
    ClickLabel* latest_;
};
