#pragma once
// The monitor's one configured server for a harness's control program, with its data folder:
// the monitor's list holds it (and the control program is found in the build tree) while this
// object lives.
#include "ControlHarness.h"

#include "app/BuilderModule.h"
#include "server/VVuzevav.h"
#include "support/TestEnv.h"

#include <memory>

namespace vctest {

class MonitoredServer {
public:
    MonitoredServer(const ControlHarness& h, const QString& dataFolder)
        : server(std::make_shared<VVuzevav::ServerClass>()) {
        BuilderModule::ComponentsFolder = testenv::binDir() + QStringLiteral("/Components");
        server->ID = h.id;
        server->Name = QStringLiteral("Alpha");
        server->BasePort = h.basePort();
        server->ServerNum = 1;
        server->DataPath = dataFolder;
        VVuzevav::Server.clear();
        VVuzevav::Server.append(server);
    }
    ~MonitoredServer() {
        server->Release();
        VVuzevav::Server.clear();
        BuilderModule::ComponentsFolder.clear();
    }
    MonitoredServer(const MonitoredServer&) = delete;
    MonitoredServer& operator=(const MonitoredServer&) = delete;
    VVuzevav::ServerClass* operator->() const { return server.get(); }

    std::shared_ptr<VVuzevav::ServerClass> server;
};

} // namespace vctest
