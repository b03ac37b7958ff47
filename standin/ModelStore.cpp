/*
 * Keeps the loaded model name and the states that chat requests refer to by id. Load collects the
 * names, checks all of them, checks that all files exist, and only then replaces modelName_ and
 * states_, so an error return leaves the earlier load untouched. Style and persona text are read
 * from each state file at that point, and the later lookups answer from memory through Find.
 */
#include "ModelStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QStringDecoder>
#include <QUuid>

#include "ChatStream.h"

namespace {

// A file that cannot be opened gives an empty line, for which PersonaForStateFile falls back to
// the file name.
QByteArray FirstLine(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    // State files of a real model are large binaries; only the start matters here.
    return file.readLine(256);
}

// Persona texts are a few lines; anything larger is model data, not a persona.
constexpr qint64 kMaxPersonaFileBytes = 64 * 1024;

QString ReadPersonaText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxPersonaFileBytes) return {};
    return PersonaText(file.read(kMaxPersonaFileBytes + 1));
}

}  // namespace

QString PersonaText(const QByteArray& content) {
    // NUL is valid UTF-8, so the decoder below would not reject binary data on its account.
    if (content.contains('\0')) return {};
    // Stateless makes a sequence cut off at the end of the content an error instead of something
    // held back for more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(content);
    if (decoder.hasError()) return {};
    if (text.startsWith(QChar::ByteOrderMark)) text.remove(0, 1);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));

    const qsizetype firstLineEnd = text.indexOf(u'\n');
    const QStringView firstLine = QStringView(text).left(firstLineEnd < 0 ? text.size() : firstLineEnd);
    if (firstLine.trimmed().startsWith(u"persona:")) {
        // "persona:neko\nBe brief.\n" gives "Be brief.", while "persona:neko" alone gives an empty
        // text.
        return firstLineEnd < 0 ? QString() : text.mid(firstLineEnd + 1).trimmed();
    }
    return text.trimmed();
}

bool IsPlainFileName(const QString& name) {
    if (name.isEmpty() || name == u"." || name == u"..") return false;
    if (name.contains(u'/') || name.contains(u'\\')) return false;
    // A colon would allow drive letters ("C:x") and NTFS streams; NUL truncates names.
    if (name.contains(u':') || name.contains(QChar(0))) return false;
    // Stricter than path rules need: a name such as "a..b" is refused too.
    if (name.contains(u"..")) return false;
    return !QDir::isAbsolutePath(name);
}

ModelStore::LoadResult ModelStore::Load(const QJsonObject& request) {
    const QJsonValue modelValue = request.value(u"model_path");
    if (!modelValue.isString()) return {400, QStringLiteral("model_path must be a string")};
    // The model's name goes first so that it passes the same checks as the states; takeFirst
    // separates it again below.
    QStringList names{modelValue.toString()};

    const QJsonValue stateValue = request.value(u"state");
    if (!stateValue.isUndefined() && !stateValue.isNull() && !stateValue.isArray()) {
        return {400, QStringLiteral("state must be a list")};
    }
    // A missing or null list becomes an empty array here, which loads the model without states. An
    // entry that is not an object has no path and is refused.
    for (const QJsonValue& entry : stateValue.toArray()) {
        const QJsonValue path = entry.toObject().value(u"path");
        if (!path.isString()) return {400, QStringLiteral("every state needs a path string")};
        names.append(path.toString());
    }

    // Refuse every unsafe name before the file system is asked about any of them.
    for (const QString& name : names) {
        if (!IsPlainFileName(name)) return {404, QStringLiteral("refused file name: \"%1\"").arg(name)};
    }
    const QDir dir(modelsDir_);
    for (const QString& name : names) {
        if (!QFileInfo(dir.filePath(name)).isFile()) {
            return {500,
                    QStringLiteral("file not found in %1: %2").arg(QStringLiteral("assets/models"), name)};
        }
    }

    // Nothing returns an error from here on, so the old contents can be overwritten.
    modelName_ = names.takeFirst();
    states_.clear();
    for (const QString& name : names) {
        const QString path = dir.filePath(name);
        const Persona persona = PersonaForStateFile(name, FirstLine(path));
        // Each load makes new ids, so ids handed out before it no longer match. A name listed
        // twice becomes two states with different ids.
        states_.append(
            {QUuid::createUuid().toString(QUuid::WithoutBraces), name, persona, ReadPersonaText(path)});
    }
    return {};
}

QByteArray ModelStore::InfoJson() const {
    QByteArray json = R"({"reload":{"model_path":)" + JsonString(modelName_) + R"(},"states":[)";
    for (qsizetype i = 0; i < states_.size(); ++i) {
        if (i > 0) json += ',';
        json += R"({"id":)" + JsonString(states_[i].id) + R"(,"name":)" + JsonString(states_[i].name) + '}';
    }
    return json + "]}";
}

QList<QPair<QString, QString>> ModelStore::StateIdsAndNames() const {
    QList<QPair<QString, QString>> out;
    for (const LoadedState& s : states_) out.append({s.id, s.name});
    return out;
}

void ModelStore::DropStates(const QStringList& names) {
    // Matches by name, so duplicates go together; a dropped state's id is then treated as unknown.
    states_.removeIf([&names](const LoadedState& s) { return names.contains(s.name); });
}

// The pointer leads into states_ and must not be kept across Load or DropStates. An empty id
// matches nothing.
const ModelStore::LoadedState* ModelStore::Find(const QString& stateId) const {
    for (const LoadedState& state : states_) {
        if (!stateId.isEmpty() && state.id == stateId) return &state;
    }
    return nullptr;
}

Persona ModelStore::PersonaForState(const QString& stateId) const {
    const LoadedState* state = Find(stateId);
    return state ? state->persona : Persona::Polite;
}

QString ModelStore::StateName(const QString& stateId) const {
    const LoadedState* state = Find(stateId);
    return state ? state->name : QString();
}

QString ModelStore::PersonaTextForState(const QString& stateId) const {
    const LoadedState* state = Find(stateId);
    return state ? state->personaText : QString();
}
