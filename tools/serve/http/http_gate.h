// vantrel-serve's HTTP server: the shared server with a waiting room in front
// of its worker threads (gated_server.h in tools/common holds its contract,
// threads and bounds). configure_http_server (http_setup.h) sizes its workers
// and gives its refusals this server's nested error shape.
#pragma once

#include "gated_server.h"

using vantrel_common::gate_delivery_ms;
using vantrel_common::gate_idle_ms;
using vantrel_common::gate_max_head;
using vantrel_common::gate_room_body;
using vantrel_common::gated_server;
