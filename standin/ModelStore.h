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
    explicit ModelStore(QString modelsDir) : modelsDir_(std::move(modelsDir)) {}

    struct LoadResult {
        int status = 200;
        QString message;  // why the load failed, for the answer's body
    };

    // Checks a load request's "model_path" and "state" list and, when every file is there,
    // replaces what was loaded before. A failed load leaves the earlier one in place.
    LoadResult Load(const QJsonObject& request);

    // {"reload":{"model_path":...},"states":[{"id":...,"name":...},...]} in load order.
    QByteArray InfoJson() const;

    // The loaded model's and states' paths, the states as id and name in load order.
    QString ModelPath() const { return modelsDir_ + u'/' + modelName_; }
    QString StatePath(const QString& name) const { return modelsDir_ + u'/' + name; }
    QList<QPair<QString, QString>> StateIdsAndNames() const;
    // Leaves the named states out of the listing (they do not fit the model).
    void DropStates(const QStringList& names);

    // The persona for a chat request's state id; unknown or empty ids get Polite.
    Persona PersonaForState(const QString& stateId) const;
    QString StateName(const QString& stateId) const;
    // The persona text read from the state's file at load time (see PersonaText); empty for
    // unknown ids and for states without one.
    QString PersonaTextForState(const QString& stateId) const;

private:
    struct LoadedState {
        QString id;
        QString name;
        Persona persona = Persona::Polite;
        QString personaText;
    };

    const LoadedState* Find(const QString& stateId) const;

    QString modelsDir_;
    QString modelName_;
    QList<LoadedState> states_;
};

// The persona text a state file holds, sent as the system message when chat requests are
// forwarded. A text file's whole content, trimmed; when its first line starts with
// "persona:" (the canned replies' style name), only what follows that line. Nothing for
// content that is not UTF-8 text (real state files are binary) or only blank.
QString PersonaText(const QByteArray& content);

// Whether name is a plain file name that cannot reach outside the models folder.
bool IsPlainFileName(const QString& name);
