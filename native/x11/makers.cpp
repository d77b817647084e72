#include "native/x11/makers.h"

#include <xcb/res.h>

namespace native::x11 {

MakerQuery::MakerQuery(xcb_connection_t* connection) : connection_(connection) {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_res_id);
    present_ = extension && extension->present;
}

std::size_t MakerQuery::ask(xcb_window_t window) {
    unsigned int sequence = 0;
    if (present_) {
        // Any identifier of a client names that client: the server looks at the identifier's client part.
        const xcb_res_client_id_spec_t spec = {window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        sequence = xcb_res_query_client_ids(connection_, 1, &spec).sequence;
    }
    sequences_.push_back(sequence);
    return sequences_.size() - 1;
}

pid_t MakerQuery::answer(std::size_t asked) {
    if (asked >= sequences_.size() || sequences_[asked] == 0) return 0;
    const xcb_res_query_client_ids_cookie_t cookie = {sequences_[asked]};
    sequences_[asked] = 0;
    Reply<xcb_res_query_client_ids_reply_t> reply(xcb_res_query_client_ids_reply(connection_, cookie, nullptr));
    if (!reply) return 0;
    pid_t maker = 0;
    for (auto ids = xcb_res_query_client_ids_ids_iterator(reply.get()); ids.rem; xcb_res_client_id_value_next(&ids)) {
        if (!(ids.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) || ids.data->length != 4) continue;
        // More than one answer for one client is no answer a server gives: nobody is named then.
        if (maker != 0) return 0;
        maker = as_pid(*xcb_res_client_id_value_value(ids.data));
    }
    return maker;
}

MakerQuery::~MakerQuery() {
    for (std::size_t asked = 0; asked < sequences_.size(); ++asked)
        answer(asked);
}

pid_t window_maker(xcb_connection_t* connection, xcb_window_t window) {
    MakerQuery query(connection);
    return query.answer(query.ask(window));
}

} // namespace native::x11
