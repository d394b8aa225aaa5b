/*
 * Counts each request by kind and outcome, and renders the counts as text in the Prometheus
 * exposition format. A separate HTTP page serves that text at GET /metrics. TServiceMetrics keeps
 * a fixed slot per request kind with a latency histogram, plus sorted maps for refusals, drops and
 * web statuses. Text() walks all of them in a fixed order. The page holds only a const reference
 * to the counters, so the TServiceMetrics it is given must outlive it.
 */
#include "service/uServiceMetrics.h"

#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <cstdio>

#include "common/uErrors.h"

void TServiceMetrics::Record(TRequestKind Kind, TOutcome Outcome, const std::string& Reason,
                             double Seconds) {
    // Every recorded request counts under its kind, dropped ones included. Drops are keyed by
    // reason alone, refusals by kind and reason.
    rKindCounters& K = FKinds[Kind];
    ++K.Requests;
    if (Outcome == ocDropped)
        ++FDrops[Reason];
    else
        ++K.Replies;
    if (Outcome == ocRefused) ++FRefusals[{Kind, Reason}];
    // Buckets are cumulative, as Prometheus histograms require. For example, 0.0003 s raises the
    // five buckets from 0.0005 up to 0.1, and 0.2 s raises none.
    for (size_t I = 0; I < Bounds.size(); ++I)
        if (Seconds <= Bounds[I]) ++K.Buckets[I];
    K.Sum += Seconds;
}

std::string TServiceMetrics::Text() const {
    std::string T;
    char Line[256];
    // Takes an int so that the int kind in the refusal map's key can be passed as it is.
    auto Kind = [](int K) { return RequestKindName(static_cast<TRequestKind>(K)); };
    T += "# HELP corvessa_requests_total Requests received, by kind.\n"
         "# TYPE corvessa_requests_total counter\n";
    for (int K = 0; K < rkCount; ++K) {
        std::snprintf(Line, sizeof Line, "corvessa_requests_total{kind=\"%s\"} %llu\n", Kind(K),
                      static_cast<unsigned long long>(FKinds[K].Requests));
        T += Line;
    }
    T += "# HELP corvessa_replies_total Replies sent, by kind.\n"
         "# TYPE corvessa_replies_total counter\n";
    for (int K = 0; K < rkCount; ++K) {
        std::snprintf(Line, sizeof Line, "corvessa_replies_total{kind=\"%s\"} %llu\n", Kind(K),
                      static_cast<unsigned long long>(FKinds[K].Replies));
        T += Line;
    }
    T += "# HELP corvessa_refusals_total Replies that refused, by kind and reason.\n"
         "# TYPE corvessa_refusals_total counter\n";
    // Maps iterate in sorted key order, so these series come out in the same order on every
    // scrape. A reason appears only once it has been counted.
    for (const auto& [Key, Count] : FRefusals) {
        std::snprintf(Line, sizeof Line,
                      "corvessa_refusals_total{kind=\"%s\",reason=\"%s\"} %llu\n", Kind(Key.first),
                      Key.second.c_str(), static_cast<unsigned long long>(Count));
        T += Line;
    }
    T += "# HELP corvessa_drops_total Datagrams left without a reply, by reason.\n"
         "# TYPE corvessa_drops_total counter\n";
    for (const auto& [Reason, Count] : FDrops) {
        std::snprintf(Line, sizeof Line, "corvessa_drops_total{reason=\"%s\"} %llu\n",
                      Reason.c_str(), static_cast<unsigned long long>(Count));
        T += Line;
    }
    T += "# HELP corvessa_request_seconds Time taken to answer a request, by kind.\n"
         "# TYPE corvessa_request_seconds histogram\n";
    for (int K = 0; K < rkCount; ++K) {
        const rKindCounters& C = FKinds[K];
        for (size_t I = 0; I < Bounds.size(); ++I) {
            std::snprintf(Line, sizeof Line,
                          "corvessa_request_seconds_bucket{kind=\"%s\",le=\"%g\"} %llu\n", Kind(K),
                          Bounds[I], static_cast<unsigned long long>(C.Buckets[I]));
            T += Line;
        }
        // The +Inf bucket and _count both use Requests, which also counts dropped requests.
        // Malformed datagrams are not included, because Malformed() counts them only under drops.
        std::snprintf(Line, sizeof Line,
                      "corvessa_request_seconds_bucket{kind=\"%s\",le=\"+Inf\"} %llu\n"
                      "corvessa_request_seconds_sum{kind=\"%s\"} %.9f\n"
                      "corvessa_request_seconds_count{kind=\"%s\"} %llu\n",
                      Kind(K), static_cast<unsigned long long>(C.Requests), Kind(K), C.Sum, Kind(K),
                      static_cast<unsigned long long>(C.Requests));
        T += Line;
    }
    T += "# HELP corvessa_web_requests_total Requests to the validation page, by status.\n"
         "# TYPE corvessa_web_requests_total counter\n";
    for (const auto& [Status, Count] : FWeb) {
        std::snprintf(Line, sizeof Line, "corvessa_web_requests_total{status=\"%d\"} %llu\n",
                      Status, static_cast<unsigned long long>(Count));
        T += Line;
    }
    return T;
}

void TServiceMetricsPage::Start(const std::string& Bind, int Port) {
    // The port returned is 0 on failure. Otherwise it is the port actually bound, which is a free
    // one chosen by the system when Port is 0.
    const quint16 P =
        listen(QHostAddress(QString::fromStdString(Bind)), static_cast<quint16>(Port));
    if (P == 0)
        throw Exception("Cannot listen for the metrics page on " + Bind + " port " +
                        std::to_string(Port));
    FPort = P;
}

bool TServiceMetricsPage::handleRequest(const QHttpServerRequest& Request, QTcpSocket* Socket) {
    QHttpServerResponder R = makeResponder(Request, Socket);
    // Only GET /metrics is served. Any other path or method gets 404. Returning true marks the
    // request as handled either way.
    if (Request.url().path() != "/metrics" || Request.method() != QHttpServerRequest::Method::Get) {
        R.write(QByteArray("Not found.\n"), QByteArray("text/plain; charset=utf-8"),
                QHttpServerResponder::StatusCode::NotFound);
        return true;
    }
    // version=0.0.4 names the Prometheus text format that Text() writes.
    R.write(QByteArray::fromStdString(FMetrics.Text()),
            QByteArray("text/plain; version=0.0.4; charset=utf-8"),
            QHttpServerResponder::StatusCode::Ok);
    return true;
}

void TServiceMetricsPage::missingHandler(const QHttpServerRequest& Request, QTcpSocket* Socket) {
    QHttpServerResponder R = makeResponder(Request, Socket);
    R.write(QByteArray("Not found.\n"), QByteArray("text/plain; charset=utf-8"),
            QHttpServerResponder::StatusCode::NotFound);
}
