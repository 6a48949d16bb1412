/*
 * Ties one shared state to the HTTPS server and the recognition server, which takes its
 * certificates from the first; start and stop run in opposite orders, and destruction also stops
 * both.
 */
#include "local_cloud.h"

#include "hosted/hosted_engines.h"

namespace localcloud {

LocalCloud::LocalCloud(LocalCloudOptions options)
    : state_(options.config),
      server_(state_, CloudServerOptions{options.host, options.https_port, options.pki_dir}),
      recognition_(state_, server_.pki(), RecognitionServer::Options{options.host, options.recognition_port}) {
  add_default_modules(server_);
}

LocalCloud::~LocalCloud() { stop(); }

void LocalCloud::start() {
  server_.start();
  recognition_.start();
}

void LocalCloud::stop() {
  recognition_.stop();
  server_.stop();
  forget_hosted_engines(state_);
}

}  // namespace localcloud
