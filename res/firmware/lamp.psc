// The lamp firmware: the program the lamp controller runs over its resident
// USB part. The host sees the lamp through 32 register words, which are the
// program's variables 0-31; it writes states, beeps and commands into them
// and reads the identity, the measurement and the phase counters back.
//
// Pins: PORTC bits 0-3 drive segment positions 0-3; A/D channel n measures
// position n (a present segment reads 1001 or less); the buzzer is CCP1's
// PWM output on RC5.
//
// Every register word is named here in the order of its word, before any
// other variable, so that each lands on its word. Words 3 and 14-17 hold the
// identity the resident part loaded before the start: they are named
// without being changed.
magic=0x5872;
build=293;
lampid=lampid;
int on[4];
beep=0;
int startad[4];
segcount=0;
layout=layout;
colours=colours;
owner=owner;
lampno=lampno;
int mode[4];
phase1=0;
phase2=0;
unused24=0;
correct1=0;
correct2=0;
option=0;
statebeep=0;
unused29=0;
unused30=0;
command=0;

// Positions as outputs, RC5 for the buzzer, the A/D inputs analog and their
// results right-justified, the PWM's period from timer 2.
portc=0;
trisc=0xD0;
ansel=0x0F;
adcon1=0;
adcon2=0xBE;
ccp1con=0;
pr2=0xFF;
t2con=0x04;

// One pass every 10 ms; the phase counters step every fifth pass. A
// measurement ends 50 passes after it began (the first one 500 ms after the
// start); a beep sounds for 20 passes.
ticks=0;
measuring=50;
beepleft=0;
while(1)
{
  sleep(10);
  ticks++;
  if(ticks>=5)
  {
    ticks=0;
    phase1=(phase1+1)%20;
    if(phase1<0)
    {
      phase1+=20;
    }
    phase2=(phase2+1)%40;
    if(phase2<0)
    {
      phase2+=40;
    }
  }

  // Commands: 1 keeps the identity words, 2 measures again, 3 corrects the
  // phase counters by the host's differences. Each is taken once.
  if(command==1)
  {
    save();
  }
  if(command==2)
  {
    p=0;
    while(p<4)
    {
      startad[p]=0;
      p++;
    }
    segcount=0;
    measuring=50;
  }
  if(command==3)
  {
    phase1=(phase1+correct1)%20;
    if(phase1<0)
    {
      phase1+=20;
    }
    phase2=(phase2+correct2)%40;
    if(phase2<0)
    {
      phase2+=40;
    }
  }
  command=0;

  if(measuring>0)
  {
    measuring--;
    if(measuring==0)
    {
      n=0;
      p=0;
      while(p<4)
      {
        // Channel p, converter on, conversion started; the GO bit falls
        // when the result is there.
        adcon0=(p<<2)|3;
        wait=0;
        while(((adcon0&2)!=0)&&(wait<100))
        {
          wait++;
        }
        v=(adresh<<8)|adresl;
        startad[p]=v;
        if(v<=1001)
        {
          n++;
        }
        p++;
      }
      adcon0=0;
      segcount=n;
    }
  }

  // Beeps of the "beep" command and of state changes: the value sets the
  // PWM's duty. A new request restarts the tone.
  tone=0;
  if(beep!=0)
  {
    tone=beep;
    beep=0;
  }
  if(statebeep!=0)
  {
    tone=statebeep;
    statebeep=0;
  }
  if(tone!=0)
  {
    if((tone<0)||(tone>255))
    {
      tone=255;
    }
    ccp1con=0;
    ccpr1l=tone;
    ccp1con=0x0C;
    beepleft=20;
  }
  if(beepleft>0)
  {
    beepleft--;
    if(beepleft==0)
    {
      ccp1con=0;
    }
  }

  // Lights. A mode is the host's mode byte minus 1: low nibble 0 on, 1
  // blink, 2 flash (anything else shows on); 0x20 inverse; 0x40 0.5 Hz from
  // the 2-s counter, 0x80 2 Hz, neither 1 Hz. A cycle is 20 phase steps:
  // blink lights the first 10, flash the first 2.
  bits=0;
  bit=1;
  p=0;
  while(p<4)
  {
    if(on[p]!=0)
    {
      m=mode[p];
      kind=m&15;
      lit=1;
      if((kind==1)||(kind==2))
      {
        if((m&0x40)!=0)
        {
          ph=phase2/2;
        }
        else
        {
          if((m&0x80)!=0)
          {
            ph=(phase1%10)*2;
          }
          else
          {
            ph=phase1;
          }
        }
        if(kind==1)
        {
          lit=(ph<10);
        }
        else
        {
          lit=(ph<2);
        }
        if((m&0x20)!=0)
        {
          lit=1-lit;
        }
      }
      if(lit!=0)
      {
        bits=bits|bit;
      }
    }
    bit=bit<<1;
    p++;
  }
  portc=bits;
}
