// Questions whose answers may come back out of order, where only the answer
// to the latest one may be shown: each question takes a ticket, and an answer
// whose ticket is no longer current is dropped.

export interface Ticket {
  /** True until a later question begins or the answers are dropped. */
  readonly current: boolean;
}

export class LatestAnswer {
  private question = 0;

  /** A new question: the answers to every earlier one are stale from now on. */
  begin(): Ticket {
    this.question += 1;
    return this.join();
  }

  /** A ticket for the question asked now (a further page of it), leaving earlier tickets current. */
  join(): Ticket {
    const mine = this.question;
    const asked = () => this.question;
    return {
      get current() {
        return asked() === mine;
      },
    };
  }

  /** Makes every outstanding answer stale without asking anything new. */
  drop(): void {
    this.question += 1;
  }
}
