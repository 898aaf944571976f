// The run records of the service whose worker runs the calling thread, so
// the status pages, which are called without the service at hand, show the
// run of its catalogue. A thread's own: the worker sets it for the span of
// one answer.
#pragma once

namespace Quarn {
class RunRecords;
}

namespace quarn_api {

// Null outside a worker's answer, or when the service has no records.
Quarn::RunRecords* serving_records();

// Sets the calling thread's records for the span of a scope.
class ServingRecords {
 public:
  explicit ServingRecords(Quarn::RunRecords* r);
  ~ServingRecords();
  ServingRecords(const ServingRecords&) = delete;
  ServingRecords& operator=(const ServingRecords&) = delete;

 private:
  Quarn::RunRecords* _outer;
};

}  // namespace quarn_api
