#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <utility>

#include "ReplyGenerator.h"

// The model and states the server holds, as set by the last successful load. Names are
// file names inside the models folder; nothing outside that folder is ever opened.
class ModelStore {
public:
    explicit ModelStore(QString modelsDir) : modelsDir(std::move(modelsDir)) {}

    struct LoadResult {
        int status = 200;
        QString message;  // why the load failed, for the answer's body
    };

    // Checks a load request's "model_path" and "state" list and, when every file is there,
    // replaces what was loaded before. A failed load leaves the earlier one in place.
    LoadResult load(const QJsonObject& request);

    // {"reload":{"model_path":...},"states":[{"id":...,"name":...},...]} in load order.
    QByteArray infoJson() const;

    // The persona for a chat request's state id; unknown or empty ids get Polite.
    Persona personaForState(const QString& stateId) const;
    QString stateName(const QString& stateId) const;

private:
    struct LoadedState {
        QString id;
        QString name;
        Persona persona = Persona::Polite;
    };

    QString modelsDir;
    QString modelName;
    QList<LoadedState> states;
};

// Whether name is a plain file name that cannot reach outside the models folder.
bool IsPlainFileName(const QString& name);
