// The context's install directory, registry values and system settings,
// over the machine's install settings.
#include "appcontext/appcontexttsgw.h"
#include "appcontext/installsettings.h"
#include "common/textconv.h"

namespace kwq {

std::wstring AppContextTsGateway::getInstallDir() {
    // Filled in the constructor, before any other thread can reach the
    // context, and never changed afterwards.
    if (!installDir) installDir = kwq::readInstallDir();
    return *installDir;
}

std::string AppContextTsGateway::getCertificateDir() { return toUtf8(getInstallDir()); }

std::string AppContextTsGateway::readCertHostName() { return kwq::readCertHostName(configMutex); }

void AppContextTsGateway::writeCertHostName(const std::string& name) { kwq::writeCertHostName(name, configMutex); }

void AppContextTsGateway::setClassicSharingModel() { kwq::setClassicSharingModel(); }

bool AppContextTsGateway::ensureCertificate() { return kwq::ensureCertificate(getCertificateDir(), configMutex); }

}  // namespace kwq
