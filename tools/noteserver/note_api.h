#pragma once
// The HTTP face of the server: the notes API, the reader page and the headers every answer carries.
#include <cstddef>
#include <cstdint>

#include "new_note.h"
#include "note_store.h"
#include "reader_page.h"

namespace httplib {
class Server;
}

namespace hushlet::noteserver {

// The largest legal note (100000 UTF-16 units, at most 3 UTF-8 bytes each) seals to about 400 KB
// of base64url; 1 MiB leaves room for that and the envelope's other members.
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

// The reader page's policy, sent on every answer: nothing but this origin, nothing inline.
inline constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Both references must outlive the server.
void install_note_api(httplib::Server& server, NoteStore& store, const ReaderPage& page);

}  // namespace hushlet::noteserver
