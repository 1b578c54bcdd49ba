#include "net/httpaccessmanager.h"
#include "net/httpconnection.h"
#include "net/httpreply.h"

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

// A server that answers every request with bytes exactly as a test writes them, so that answers no
// well-behaved server gives can be played as well. It counts connections and requests.
class ScriptedServer : public QObject
{
    Q_OBJECT
public:
    // answer: the bytes of one answer; close: whether the connection ends after it; hold: answers wait
    // until release() is called.
    QByteArray answer;
    bool close = false;
    bool hold = false;
    int connections = 0;
    int requests = 0;

    ScriptedServer()
    {
        connect(&server, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                ++connections;
                open.append(socket);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { onRequest(socket); });
                connect(socket, &QTcpSocket::disconnected, this, [this, socket]() {
                    open.removeOne(socket);
                    socket->deleteLater();
                });
            }
        });
        server.listen(QHostAddress::LocalHost);
    }

    QUrl url(const QString &path = QStringLiteral("/file")) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(path));
    }
    int openConnections() const { return int(open.size()); }

    void release()
    {
        hold = false;
        const QList<QTcpSocket *> waiting = held;
        held.clear();
        for (QTcpSocket *socket : waiting)
            respond(socket);
    }

    // Ends every connection at once.
    void closeAll()
    {
        for (QTcpSocket *socket : std::as_const(open))
            socket->disconnectFromHost();
    }

private:
    void onRequest(QTcpSocket *socket)
    {
        QByteArray &pending = received[socket];
        pending += socket->readAll();
        for (qsizetype end; (end = pending.indexOf("\r\n\r\n")) >= 0;) {
            pending.remove(0, end + 4);
            ++requests;
            if (hold)
                held.append(socket);
            else
                respond(socket);
        }
    }

    void respond(QTcpSocket *socket)
    {
        socket->write(answer);
        if (close)
            socket->disconnectFromHost();
    }

    QList<QTcpSocket *> open;
    QList<QTcpSocket *> held;
    QHash<QTcpSocket *, QByteArray> received;
    // Last, so that its connections end while the lists above still exist.
    QTcpServer server;
};

class tst_HttpAccessManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void takesPlainRequestsOnly_data();
    void takesPlainRequestsOnly();
    void answers_data();
    void answers();
    void keepsConnectionOpen_data();
    void keepsConnectionOpen();
    void retriesOnConnectionClosedMeanwhile();
    void limitsConnectionsPerServer();
    void abortEndsOnceAndFreesTheSlot();
    void unreadBodyStaysBounded();

private:
    static QNetworkRequest request(const QUrl &url);
    // Runs one request to its end; returns the body read on the way.
    static QByteArray fetch(QNetworkReply *reply);
};

QNetworkRequest tst_HttpAccessManager::request(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

QByteArray tst_HttpAccessManager::fetch(QNetworkReply *reply)
{
    QByteArray body = reply->readAll();
    connect(reply, &QNetworkReply::readyRead, reply, [reply, &body]() { body += reply->readAll(); });
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished() && !finished.wait(5000))
        return "(not finished)";
    body += reply->readAll();
    return body;
}

void tst_HttpAccessManager::takesPlainRequestsOnly_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("manualRedirects");
    QTest::addColumn<bool>("proxy");
    QTest::addColumn<bool>("ours");

    QTest::newRow("plain http") << "http://127.0.0.1:9/f" << true << false << true;
    QTest::newRow("redirects followed") << "http://127.0.0.1:9/f" << false << false << false;
    QTest::newRow("through a proxy") << "http://127.0.0.1:9/f" << true << true << false;
    QTest::newRow("with credentials") << "http://user:secret@127.0.0.1:9/f" << true << false << false;
    QTest::newRow("https") << "https://127.0.0.1:9/f" << true << false << false;
}

void tst_HttpAccessManager::takesPlainRequestsOnly()
{
    QFETCH(QString, url);
    QFETCH(bool, manualRedirects);
    QFETCH(bool, proxy);
    QFETCH(bool, ours);

    HttpAccessManager manager;
    manager.setProxy(proxy ? QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 9)
                           : QNetworkProxy(QNetworkProxy::NoProxy));
    QNetworkRequest asked(url);
    if (manualRedirects)
        asked.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = manager.get(asked);
    QCOMPARE(qobject_cast<HttpReply *>(reply) != nullptr, ours);
    reply->abort();
    delete reply;
}

void tst_HttpAccessManager::answers_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("close");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("error");
    QTest::addColumn<QByteArray>("body");

    const int none = QNetworkReply::NoError;
    const int protocol = QNetworkReply::ProtocolFailure;
    QTest::newRow("length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello") << false << 200
                            << none << QByteArray("hello");
    QTest::newRow("empty body") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") << false << 200
                                << none << QByteArray();
    QTest::newRow("chunks with extension and trailer")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5;x=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 1\r\n\r\n")
            << false << 200 << none << QByteArray("hello world");
    QTest::newRow("until the connection ends") << QByteArray("HTTP/1.0 200 OK\r\n\r\nhello") << true << 200
                                               << none << QByteArray("hello");
    QTest::newRow("interim answer first")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") << false
            << 200 << none << QByteArray("ok");
    QTest::newRow("header folded over lines")
            << QByteArray("HTTP/1.1 200 OK\r\nX-Long: a\r\n b\r\nContent-Length: 2\r\n\r\nok") << false << 200
            << none << QByteArray("ok");
    QTest::newRow("error page") << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnop") << false
                                << 404 << int(QNetworkReply::ContentNotFoundError) << QByteArray("nop");
    QTest::newRow("redirect not followed")
            << QByteArray("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n") << false << 302
            << none << QByteArray();
    QTest::newRow("cut short") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello") << true << 200
                               << int(QNetworkReply::RemoteHostClosedError) << QByteArray("hello");
    QTest::newRow("closed without an answer") << QByteArray() << true << 0
                                              << int(QNetworkReply::RemoteHostClosedError) << QByteArray();
    QTest::newRow("no HTTP") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n") << false << 0 << protocol << QByteArray();
    QTest::newRow("status without digits") << QByteArray("HTTP/1.1 2x0 OK\r\n\r\n") << false << 0 << protocol
                                           << QByteArray();
    QTest::newRow("head too large")
            << QByteArray("HTTP/1.1 200 OK\r\nX-Big: " + QByteArray(HttpConnection::MaxHeadSize, 'a') + "\r\n\r\n")
            << false << 0 << protocol << QByteArray();
    QTest::newRow("head line without end") << QByteArray("HTTP/1.1 200 OK\r\nX: " + QByteArray(100000, 'a'))
                                           << false << 0 << protocol << QByteArray();
    QTest::newRow("too many header lines")
            << QByteArray("HTTP/1.1 200 OK\r\n" + QByteArray("X: y\r\n").repeated(HttpConnection::MaxHeadLines)
                          + "\r\n")
            << false << 0 << protocol << QByteArray();
    QTest::newRow("length not a number") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello")
                                         << false << 0 << protocol << QByteArray();
    QTest::newRow("negative length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello") << false
                                     << 0 << protocol << QByteArray();
    QTest::newRow("two different lengths")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!") << false << 0
            << protocol << QByteArray();
    QTest::newRow("chunk size not hexadecimal")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n") << false
            << 200 << protocol << QByteArray();
    QTest::newRow("chunk size beyond any file")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + QByteArray(16, 'f') + "\r\n")
            << false << 200 << protocol << QByteArray();
    QTest::newRow("chunk not ended") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                   "2\r\nokXY\r\n0\r\n\r\n")
                                     << false << 200 << protocol << QByteArray("ok");
    QTest::newRow("unknown transfer coding")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nhello") << false << 0 << protocol
            << QByteArray();
}

void tst_HttpAccessManager::answers()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, close);
    QFETCH(int, status);
    QFETCH(int, error);
    QFETCH(QByteArray, body);

    ScriptedServer server;
    server.answer = answer;
    server.close = close;
    HttpAccessManager manager;
    QNetworkReply *reply = manager.get(request(server.url()));
    QVERIFY(qobject_cast<HttpReply *>(reply));
    QCOMPARE(fetch(reply), body);
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
    QCOMPARE(int(reply->error()), error);
    delete reply;
}

void tst_HttpAccessManager::keepsConnectionOpen_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("connections");

    QTest::newRow("HTTP/1.1") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") << 1;
    QTest::newRow("error pages too") << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nok") << 1;
    QTest::newRow("HTTP/1.0 asking for it")
            << QByteArray("HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok") << 1;
    QTest::newRow("server says close") << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok")
                                       << 3;
    QTest::newRow("HTTP/1.0") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok") << 3;
    QTest::newRow("more than the body") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokXY") << 3;
}

void tst_HttpAccessManager::keepsConnectionOpen()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, connections);

    ScriptedServer server;
    server.answer = answer;
    HttpAccessManager manager;
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<QNetworkReply> reply(manager.get(request(server.url())));
        QCOMPARE(fetch(reply.get()), QByteArray("ok"));
    }
    QCOMPARE(server.requests, 3);
    QCOMPARE(server.connections, connections);
}

void tst_HttpAccessManager::retriesOnConnectionClosedMeanwhile()
{
    // The server ends every connection after its answer without saying so, as an idle time-out does.
    ScriptedServer server;
    server.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    server.close = true;
    HttpAccessManager manager;
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<QNetworkReply> reply(manager.get(request(server.url())));
        QCOMPARE(fetch(reply.get()), QByteArray("ok"));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
    }
    QCOMPARE(server.connections, 3);
}

void tst_HttpAccessManager::limitsConnectionsPerServer()
{
    ScriptedServer server;
    server.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    server.hold = true;
    HttpAccessManager manager;
    QSignalSpy finished(&manager, &QNetworkAccessManager::finished);
    QList<QNetworkReply *> replies;
    for (int i = 0; i < 10; ++i)
        replies.append(manager.get(request(server.url(QStringLiteral("/%1").arg(i)))));
    QTRY_COMPARE(server.requests, HttpAccessManager::ConnectionsPerServer);
    QTest::qWait(50);
    QCOMPARE(server.connections, HttpAccessManager::ConnectionsPerServer);
    server.release();
    QTRY_COMPARE(server.requests, 10);
    server.release();
    QTRY_COMPARE(finished.size(), 10);
    QCOMPARE(server.connections, HttpAccessManager::ConnectionsPerServer);
    for (QNetworkReply *reply : std::as_const(replies)) {
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->readAll(), QByteArray("ok"));
    }
    qDeleteAll(replies);
}

void tst_HttpAccessManager::abortEndsOnceAndFreesTheSlot()
{
    ScriptedServer server;
    server.answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf ";
    HttpAccessManager manager;
    QSignalSpy managerFinished(&manager, &QNetworkAccessManager::finished);
    // One waiting for a connection, one half way through its body.
    QNetworkReply *waiting = manager.get(request(server.url()));
    waiting->abort();
    QNetworkReply *halfWay = manager.get(request(server.url()));
    QSignalSpy finished(halfWay, &QNetworkReply::finished);
    QTRY_VERIFY(halfWay->bytesAvailable() > 0);
    halfWay->abort();
    QCOMPARE(finished.size(), 1);
    QCOMPARE(halfWay->error(), QNetworkReply::OperationCanceledError);
    halfWay->abort();
    QCOMPARE(finished.size(), 1);
    QTRY_COMPARE(managerFinished.size(), 2);
    // The half-read answer is not taken for the next one: that comes over a connection of its own.
    server.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    std::unique_ptr<QNetworkReply> next(manager.get(request(server.url())));
    QCOMPARE(fetch(next.get()), QByteArray("ok"));
    QCOMPARE(server.connections, 2);
    delete waiting;
    delete halfWay;
}

void tst_HttpAccessManager::unreadBodyStaysBounded()
{
    constexpr qint64 limit = 256 * 1024;
    ScriptedServer server;
    const QByteArray body(16 * 1024 * 1024, 'x');
    server.answer = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    HttpAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(manager.get(request(server.url())));
    reply->setReadBufferSize(limit);
    QTRY_COMPARE(reply->bytesAvailable(), limit);
    QTest::qWait(100);
    QCOMPARE(reply->bytesAvailable(), limit);
    QCOMPARE(fetch(reply.get()), body);
}

QTEST_GUILESS_MAIN(tst_HttpAccessManager)
#include "tst_httpaccessmanager.moc"
