# cmake -DACTION=start|stop -DSTATE=DIR -DFIXTURE=pcsc_fixture.py [-DCERT=holder.der]
#       [-DHOLDER_KEY=holder.key.pem] [-DENC_CERT=holder-enc.der -DENC_KEY=holder-enc.key.pem]
#       -P bench.cmake
#
# start: a private pcscd with the virtual reader driver (readers "Virtual PCD 00 00" and "00 01" on
# ports 40001 and 40002), a software card inserted in the first reader and one out of the second,
# each with its control socket in STATE. With a holder key the cards run their secure half (mutual
# authentication, secure messaging, PIN, signature); its settings come from the environment. With
# the encryption certificate and key they also hold the key directory and decipher. Anything an
# earlier run left in STATE is stopped first.
# stop: the cards, then pcscd, each by the process id recorded in STATE.
# Another PC/SC service on this machine is never touched: start then fails and says so.

set(python /usr/bin/python3)

function(fixture)
  execute_process(COMMAND ${python} "${FIXTURE}" ${ARGN} RESULT_VARIABLE status)
  set(fixture_status ${status} PARENT_SCOPE)
endfunction()

if(ACTION STREQUAL "stop")
  fixture(stop --state "${STATE}")
  if(NOT fixture_status EQUAL 0)
    message(FATAL_ERROR "stopping the card bench failed (${fixture_status})")
  endif()
  return()
endif()

if(NOT ACTION STREQUAL "start")
  message(FATAL_ERROR "ACTION must be start or stop")
endif()

if(EXISTS "${STATE}")
  fixture(stop --state "${STATE}")
endif()
fixture(start --state "${STATE}" --port 40001)
if(NOT fixture_status EQUAL 0)
  message(FATAL_ERROR "pcscd did not start (${fixture_status}; 3 means another PC/SC service runs here)")
endif()
set(card_options)
if(CERT)
  list(APPEND card_options --cert "${CERT}")
endif()
if(HOLDER_KEY)
  list(APPEND card_options --handler secure --holder-key "${HOLDER_KEY}")
  if(ENC_CERT AND ENC_KEY)
    list(APPEND card_options --enc-cert "${ENC_CERT}" --enc-key "${ENC_KEY}")
  endif()
endif()
fixture(card-start --state "${STATE}" --port 40001 -- ${card_options})
if(fixture_status EQUAL 0)
  fixture(card-start --state "${STATE}" --port 40002 -- --removed ${card_options})
endif()
if(NOT fixture_status EQUAL 0)
  fixture(stop --state "${STATE}")
  message(FATAL_ERROR "the software cards did not start")
endif()
