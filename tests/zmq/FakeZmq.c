/* A stand-in for the ZeroMQ library that exports the binding's entry points except the
   one named by FAKE_ZMQ_OMIT_<name>. Each answers -1 when called (zmq_curve_keypair thus
   fails as in a library built without CURVE support). */
#define ENTRY(name) \
  int name(void) { return -1; }

#ifndef FAKE_ZMQ_OMIT_zmq_ctx_new
ENTRY(zmq_ctx_new)
#endif
ENTRY(zmq_ctx_term)
ENTRY(zmq_msg_init)
ENTRY(zmq_msg_init_size)
ENTRY(zmq_msg_send)
ENTRY(zmq_msg_recv)
ENTRY(zmq_msg_close)
ENTRY(zmq_msg_data)
ENTRY(zmq_msg_size)
ENTRY(zmq_socket)
ENTRY(zmq_close)
ENTRY(zmq_setsockopt)
ENTRY(zmq_getsockopt)
#ifndef FAKE_ZMQ_OMIT_zmq_bind
ENTRY(zmq_bind)
#endif
ENTRY(zmq_connect)
ENTRY(zmq_unbind)
ENTRY(zmq_disconnect)
ENTRY(zmq_sendmsg)
ENTRY(zmq_recvmsg)
ENTRY(zmq_poll)
ENTRY(zmq_z85_decode)
#ifndef FAKE_ZMQ_OMIT_zmq_curve_keypair
ENTRY(zmq_curve_keypair)
#endif
