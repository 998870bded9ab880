import { describe, expect, it } from "vitest";
import { authReducer, FORCED_SIGN_OUT_NOTICE, initialAuth, type AuthAction, type AuthState } from "./auth";
import { wholeText } from "./failureText";

const run = (...actions: AuthAction[]): AuthState => actions.reduce(authReducer, initialAuth);

describe("sign-in", () => {
  it("ends with the answer, or puts an earlier failure away once the event says who signed in", () => {
    expect(
      run(
        { type: "loginStarted" },
        {
          type: "loginAnswered",
          result: {
            success: true,
            user: { userId: -5, email: "ada@example.com", name: "Ada", avatar: "", isNew: false },
            error: null,
          },
        },
      ),
    ).toMatchObject({
      signingIn: false,
      error: null,
    });
    expect(
      run(
        { type: "loginErrorEvent", message: "OAuth callback port 2890 is already in use" },
        { type: "loginSucceededEvent" },
      ).error,
    ).toBeNull();
  });

  it.each<[string, AuthAction, string]>([
    [
      "answer",
      { type: "loginAnswered", result: { success: false, user: null, error: "Login already in progress" } },
      "Sign-in failed: Login already in progress",
    ],
    [
      "event",
      { type: "loginErrorEvent", message: "OAuth callback port 2890 is already in use" },
      "Sign-in failed: OAuth callback port 2890 is already in use",
    ],
    [
      "command",
      { type: "loginFailed", error: "not available yet: auth_google_login" },
      "Sign-in failed: not available yet: auth_google_login",
    ],
  ])("shows a failure reported by the %s", (_, action, text) => {
    expect(wholeText(run({ type: "loginStarted" }, action).error!)).toBe(text);
  });
});

describe("sign-out", () => {
  it("a forced sign-out tells the user why; a sign-in clears the notice", () => {
    const out = run({ type: "logoutStarted", forced: true }, { type: "logoutDone", forced: true });
    expect(out).toMatchObject({ signingOut: false, notice: FORCED_SIGN_OUT_NOTICE });
    expect(authReducer(out, { type: "loginSucceededEvent" }).notice).toBeNull();
  });

  it("a failed sign-out says why", () => {
    const s = run({ type: "logoutStarted", forced: false }, { type: "logoutFailed", error: "disk full" });
    expect(s).toMatchObject({ signingOut: false, error: { what: "Sign-out failed", native: "disk full" } });
  });
});
