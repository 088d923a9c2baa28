// The post office: a publish/subscribe bus between the processes of one host, one UDP datagram
// per message on a loopback multicast group (224.0.76.30, port 30256, time-to-live 0). Every
// process that posts or subscribes binds the port with address reuse and joins the group; each
// receiver accepts a message by its destination (process id, or application name, or "*").
//
// Subjects are dotted tokens, matched upper-cased. Subjects starting with '_' are answered by
// the engine itself (_HELP, _HEARTBEAT); subjects starting with '%' are answers and never draw
// a refusal. An ordinary subject that no subscription takes, or that a subscription without
// sends_reply takes, is refused with "%REPLY.NAK.<subject>".
//
// Every operation takes the process-wide recursive lock vorn_global_lock_r for its whole run.
// Lock order: this lock, then the logger lock, then the log writer's queue lock.
#pragma once

#include "vorn_networking.h"

#include <iosfwd>
#include <string>

namespace vorn {

class PostOffice {
public:
    static constexpr unsigned INVALID_SUBSCRIPTION_ID = 0xFFFFFFFFu;

    // The bus, read each time its socket is opened; change them through set_listen_address.
    // A group of 0 means no multicast (datagrams go to 0.0.0.0 and the port).
    static int listen_port;     // 30256
    static int listen_mcast_ip; // 224.0.76.30, host byte order

    // from is the sender as "<pid>:<application name>"; passing it back as `to` answers
    // exactly that process. The strings live until the callback returns.
    using MessageCB = void (*)(unsigned sub_id, const std::string& from,
                               const std::string& subject, const std::string& body,
                               void* closure);

    // The record one datagram carries: six strings, each sent as a 16-bit big-endian length and
    // its bytes, in this order, nothing else.
    struct Message {
        static constexpr int MAX_SIZE = 5000; // the largest datagram, length prefixes included

        std::string dest_app; // or "*"
        std::string dest_pid; // decimal, or "*"
        std::string src_app;
        std::string src_pid;
        std::string subject;
        std::string body;

        // 0 with *bytes_written set; -1 (nothing written) when the datagram would exceed
        // MAX_SIZE or dest_size.
        int encode(void* dest_buff, int dest_size, int* bytes_written) const;
        // 0 when the datagram holds exactly six strings. Otherwise -1, and every field is empty:
        // a bad datagram never leaves fields of an earlier one behind.
        int decode(const void* src_buff, int src_size);
    };

    // An object that receives messages through a MailBox.
    class MessageVirtualCB {
    public:
        virtual ~MessageVirtualCB() = default;
        virtual void on_message(const std::string& from, const std::string& subject,
                                const std::string& body, void* closure) = 0;
    };

    // Lets an object subscribe: pass MailBox::on_message as the callback, the MailBox as the
    // closure and &sub_id as the id. The subscription ends with clear() or the MailBox.
    class MailBox {
    public:
        explicit MailBox(MessageVirtualCB* handler) : sub_id(INVALID_SUBSCRIPTION_ID), cb(handler)
        {
        }
        ~MailBox() { clear(); }
        // Unsubscribes when subscribed.
        void clear();

        static void on_message(unsigned sub_id, const std::string& from, const std::string& subj,
                               const std::string& body, void* closure);

        unsigned int sub_id;
        MessageVirtualCB* cb;

    private:
        // A copy would unsubscribe the original's subscription when it goes.
        MailBox(const MailBox&);
        MailBox& operator=(const MailBox&);
    };

    PostOffice() = delete;

    // Sends one message. to: "<pid>:<app>" (either part may be "*"), or empty for this process
    // itself. 0; 22 for a non-empty `to` without ':'; -1 when the message exceeds MAX_SIZE or
    // after shutdown; else the error of opening the bus or of sending.
    static int post(const std::string& to, const std::string& subject, const std::string& body);
    // post(to, "%REPLY.ACK." + org_subj, body).
    static int reply(const std::string& to, const std::string& org_subj, const std::string& body);

    // Subscribes a subject pattern ('*' one token, '>' one or more, '+' zero or more), opening
    // the bus on first use. mtsafe: each delivery runs on a detached thread of its own, without
    // the lock; otherwise deliveries wait for dispatch(). sends_reply false makes the engine
    // refuse each delivered message at once with an empty "%REPLY.NAK.". Ids are reused, the
    // latest given back first. 0, -1 after shutdown, or the error of opening the bus.
    static int subscribe(const std::string& subj, const std::string& help_string, MessageCB cb,
                         void* closure, unsigned int* subscription_id, bool sends_reply,
                         bool mtsafe);
    // Drops the subscription and its queued deliveries; one already running on its own thread
    // runs to its end. 22 for an id not in use, -1 after shutdown.
    static int unsubscribe(unsigned int subscription_id);

    // A non-blocking UDP socket that becomes readable when deliveries wait for dispatch().
    static int get_notify_socket(sys_socket_t* sock);
    // Runs every waiting delivery on the calling thread (lock held) and drains the notify
    // socket; never waits. 0; -1 after shutdown or when a callback shut the post office down.
    static int dispatch(int max_wait_time_in_ms);

    // The name is stored lower-cased; until one is set the process is "?<pid>unknown<time>?".
    static int set_application_name(const std::string& app_name);
    // Whether _HELP and _HEARTBEAT are answered (on by default).
    static int set_internal_message_handing(bool enable);
    // Moves the bus (host byte order). Before the bus opens only the statics change; after, the
    // socket is replaced. 0, -1 after shutdown, or the error of reopening.
    static int set_listen_address(unsigned int mcast_ip, unsigned short port);
    // The group and port the bus was last opened on; 0 and 0 before that and after cleanup.
    static void get_listen_address(unsigned int* ip, unsigned short* port);

    // Closes the bus for good; the engine goes once no subscription is left. Always 0.
    static int shutdown();

    static void lock();
    static void unlock();
};

std::ostream& operator<<(std::ostream& os, const PostOffice::Message& msg);

} // namespace vorn

extern "C" int vorn_shutdown_postoffice();
