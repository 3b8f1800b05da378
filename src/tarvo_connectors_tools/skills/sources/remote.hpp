// What the remote skill sources (GitHub, ClawHub) share, one header per concern:
//   skill_errors.hpp    the skill exception classes and the wrapping of a failed step
//   paths.hpp           path segments, resolution, containment, folder creation
//   source_types.hpp    the classes and methods the HTTP client makes
//   connections.hpp     watched sockets and lookups: a cancel reaches every step
//   framing.hpp         how an answer is read: chunk sizes, bounded lines, the body
//   http_client.hpp     the opener, redirects, size caps and the one HTTP GET
// (download_guard.hpp: the end of a fetch's download as its steps see it).
#pragma once
#include "tarvo_connectors_tools/skills/sources/connections.hpp"
#include "tarvo_connectors_tools/skills/sources/download_guard.hpp"
#include "tarvo_connectors_tools/skills/sources/framing.hpp"
#include "tarvo_connectors_tools/skills/sources/http_client.hpp"
#include "tarvo_connectors_tools/skills/sources/paths.hpp"
#include "tarvo_connectors_tools/skills/sources/skill_errors.hpp"
#include "tarvo_connectors_tools/skills/sources/source_types.hpp"
