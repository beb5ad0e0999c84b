// Consent and service-message settings, the due test and the timer that
// hands the service message to every virtual connection.
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "appcontext/appcontexttsgw.h"
#include "appcontext/servicetime.h"
#include "common/log.h"

namespace kwq {

namespace {
log4cplus::Logger logApp = getLogger("appcontext");
}

std::wstring AppContextTsGateway::getConsentMessage() {
    std::lock_guard<std::mutex> guard(configMutex);
    return consentMessage;
}

ConsentSettings AppContextTsGateway::getConsentSettings() {
    std::lock_guard<std::mutex> guard(configMutex);
    return ConsentSettings{consentEnabled, consentForced, consentMessage};
}

void AppContextTsGateway::setConsentSettings(const ConsentSettings& settings) {
    std::lock_guard<std::mutex> guard(configMutex);
    assignConsentSettings(settings);
}

ServiceMessageSettings AppContextTsGateway::getServiceMessageSettings() {
    std::lock_guard<std::mutex> guard(configMutex);
    return ServiceMessageSettings{serviceMessageEnabled, serviceMessage, serviceMessageID, serviceMessageStart,
                                  serviceMessageEnd};
}

void AppContextTsGateway::setServiceMessageSettings(const ServiceMessageSettings& settings) {
    std::lock_guard<std::mutex> guard(configMutex);
    assignServiceMessageSettings(settings);
}

void AppContextTsGateway::setMessageSettings(const ConsentSettings& consent, const ServiceMessageSettings& message) {
    // One lock for both, so a reader never sees new consent settings beside old service-message
    // settings.
    std::lock_guard<std::mutex> guard(configMutex);
    assignConsentSettings(consent);
    assignServiceMessageSettings(message);
}

void AppContextTsGateway::assignConsentSettings(const ConsentSettings& settings) {
    consentEnabled = settings.enabled;
    consentForced = settings.forced;
    consentMessage = settings.message;
    // Marks the settings kept, so buildConfigTree writes forced and message even while consent is
    // disabled.
    consentSettingsKept = true;
}

void AppContextTsGateway::assignServiceMessageSettings(const ServiceMessageSettings& settings) {
    serviceMessageEnabled = settings.enabled;
    serviceMessage = settings.message;
    serviceMessageID = settings.id;
    serviceMessageStart = settings.start;
    serviceMessageEnd = settings.end;
    // Marks the settings kept, so buildConfigTree writes the message and its times even while the
    // message is disabled.
    serviceMessageSettingsKept = true;
}

bool AppContextTsGateway::isServiceMessageDue(std::uint32_t lastId) {
    return isServiceMessageDue(lastId, utcNowSeconds());
}

// Example: id 3, enabled, lastId 2, now between start and end gives true; lastId 3, or now equal
// to start or end, gives false, since both bounds are excluded.
bool AppContextTsGateway::isServiceMessageDue(std::uint32_t lastId, const boost::posix_time::ptime& now) {
    std::lock_guard<std::mutex> guard(configMutex);
    if (!serviceMessageEnabled || !(lastId < serviceMessageID)) return false;
    return serviceMessageStart < now && now < serviceMessageEnd;
}

void AppContextTsGateway::armServiceMessageTimer() {
    // The timer is only ever touched on the I/O service's thread. Each arming
    // supersedes the ones before it: an arming that is overtaken before it
    // runs does nothing, and the wait of an overtaken arming delivers nothing,
    // also when its completion was already queued.
    const std::uint64_t arming = ++serviceMessageArming;
    boost::asio::post(registryStrand, [this, arming] { armServiceMessageTimerOnIoThread(arming); });
}

void AppContextTsGateway::armServiceMessageTimerOnIoThread(std::uint64_t arming) {
    // An arming overtaken before it ran returns here without touching the timer.
    if (arming != serviceMessageArming) return;
    boost::posix_time::ptime start;
    {
        std::lock_guard<std::mutex> guard(configMutex);
        start = serviceMessageStart;
    }
    boost::system::error_code ec;
    // A pending wait then completes with operation_aborted; its handler returns on the arming test
    // or in onServiceMessageTimer.
    serviceMessageTimer.cancel(ec);
    if (ec) LOG4CPLUS_ERROR(logApp, "cancel: " << ec.message());

    // A start already past delivers at once instead of waiting, and onServiceMessageTimer does not
    // look at the end time.
    if (utcNowSeconds() >= start) {
        onServiceMessageTimer(boost::system::error_code());
        return;
    }
    serviceMessageTimer.expires_at(start, ec);
    if (ec) {
        LOG4CPLUS_ERROR(logApp, "The service message timer could not be set: " << ec.message());
        return;
    }
    serviceMessageTimer.async_wait([this, arming](const boost::system::error_code& error) {
        // A completion already queued before a newer arming delivers nothing.
        if (arming != serviceMessageArming) return;
        onServiceMessageTimer(error);
    });
}

std::pair<std::wstring, std::uint32_t> AppContextTsGateway::currentServiceMessage() {
    std::lock_guard<std::mutex> lock(configMutex);
    // Message and id are read under one lock, so they always belong together.
    return {serviceMessage, serviceMessageID};
}

void AppContextTsGateway::onServiceMessageTimer(const boost::system::error_code& error) {
    // A cancelled wait delivers nothing.
    if (error == boost::asio::error::operation_aborted) return;
    // connectionsMutex is held for the whole loop; postServiceMessage only posts onto each
    // connection's thread, so nothing here waits on a connection.
    std::lock_guard<std::mutex> guard(connectionsMutex);
    for (const auto& [cookie, connection] : virtualConnections) {
        std::shared_ptr<VirtualConnection> held = connection;
        try {
            // A failure to post to one connection is logged and the others still get theirs.
            postServiceMessage(cookie, held);
        } catch (const std::exception& e) {
            LOG4CPLUS_WARN(logApp, "The service message could not be posted to " << toUtf8(cookie) << ": "
                                                                                 << e.what());
        } catch (...) {
        }
    }
}

}  // namespace kwq
