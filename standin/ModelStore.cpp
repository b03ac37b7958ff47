#include "ModelStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QUuid>

#include "ChatStream.h"

namespace {

QByteArray FirstLine(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    // State files of a real model are large binaries; only the start matters here.
    return file.readLine(256);
}

}  // namespace

bool IsPlainFileName(const QString& name) {
    if (name.isEmpty() || name == u"." || name == u"..") return false;
    if (name.contains(u'/') || name.contains(u'\\')) return false;
    // A colon would allow drive letters ("C:x") and NTFS streams; NUL truncates names.
    if (name.contains(u':') || name.contains(QChar(0))) return false;
    if (name.contains(u"..")) return false;
    return !QDir::isAbsolutePath(name);
}

ModelStore::LoadResult ModelStore::load(const QJsonObject& request) {
    const QJsonValue modelValue = request.value(u"model_path");
    if (!modelValue.isString()) return {400, QStringLiteral("model_path must be a string")};
    QStringList names{modelValue.toString()};

    const QJsonValue stateValue = request.value(u"state");
    if (!stateValue.isUndefined() && !stateValue.isNull() && !stateValue.isArray()) {
        return {400, QStringLiteral("state must be a list")};
    }
    for (const QJsonValue& entry : stateValue.toArray()) {
        const QJsonValue path = entry.toObject().value(u"path");
        if (!path.isString()) return {400, QStringLiteral("every state needs a path string")};
        names.append(path.toString());
    }

    // Refuse every unsafe name before the file system is asked about any of them.
    for (const QString& name : names) {
        if (!IsPlainFileName(name)) return {404, QStringLiteral("refused file name: \"%1\"").arg(name)};
    }
    const QDir dir(modelsDir);
    for (const QString& name : names) {
        if (!QFileInfo(dir.filePath(name)).isFile()) {
            return {500,
                    QStringLiteral("file not found in %1: %2").arg(QStringLiteral("assets/models"), name)};
        }
    }

    modelName = names.takeFirst();
    states.clear();
    for (const QString& name : names) {
        const Persona persona = PersonaForStateFile(name, FirstLine(dir.filePath(name)));
        states.append({QUuid::createUuid().toString(QUuid::WithoutBraces), name, persona});
    }
    return {};
}

QByteArray ModelStore::infoJson() const {
    QByteArray json = R"({"reload":{"model_path":)" + JsonString(modelName) + R"(},"states":[)";
    for (qsizetype i = 0; i < states.size(); ++i) {
        if (i > 0) json += ',';
        json += R"({"id":)" + JsonString(states[i].id) + R"(,"name":)" + JsonString(states[i].name) + '}';
    }
    return json + "]}";
}

Persona ModelStore::personaForState(const QString& stateId) const {
    for (const LoadedState& state : states) {
        if (!stateId.isEmpty() && state.id == stateId) return state.persona;
    }
    return Persona::Polite;
}

QString ModelStore::stateName(const QString& stateId) const {
    for (const LoadedState& state : states) {
        if (!stateId.isEmpty() && state.id == stateId) return state.name;
    }
    return {};
}
